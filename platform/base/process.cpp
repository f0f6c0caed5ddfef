/*
 * Raises fatal errors as exceptions and funnels process exit through one sequence: guard,
 * reservation, hooks, last words, _exit. One mutex protects the hook list and guard; a second,
 * never released, selects the exiting thread.
 */
#include "platform/base/process.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace base {

namespace {

// Function-local statics make these usable from other files' static initialisers.
std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}

std::vector<std::function<void()>>& Hooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

std::function<void()>& Guard() {
  static std::function<void()> guard;
  return guard;
}

std::mutex& ExitMutex() {
  static std::mutex m;
  return m;
}

// Lets the owning thread skip a second lock of the non-recursive exit mutex.
thread_local bool t_holdsExit = false;

}  // namespace

void Fatal(Error error) {
  if (!error) error = Error::New("fatal error");
  throw FatalError(std::move(error));
}

void AddExitHook(std::function<void()> hook) {
  std::lock_guard lock(HookMutex());
  Hooks().push_back(std::move(hook));
}

void ReserveExit() {
  if (t_holdsExit) return;
  ExitMutex().lock();  // never unlocked: whoever waits here waits for the process to end
  t_holdsExit = true;
}

void SetExitGuard(std::function<void()> guard) {
  std::lock_guard lock(HookMutex());
  Guard() = std::move(guard);
}

void ExitProcess(int status, std::string_view lastWords) {
  if (!t_holdsExit) {
    std::function<void()> guard;
    {
      std::lock_guard lock(HookMutex());
      // Copied so that the guard runs unlocked and may itself call SetExitGuard.
      guard = Guard();
    }
    if (guard) guard();
    ReserveExit();
  }
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(HookMutex());
    // Hooks added while this copy runs are not run.
    hooks = Hooks();
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
  std::fflush(stdout);
  if (!lastWords.empty()) std::fwrite(lastWords.data(), 1, lastWords.size(), stderr);
  std::fflush(nullptr);
  _exit(status);
}

std::string FatalReport(const Error& error) {
  std::string out = error.Message();
  const Error* parent = &error;
  for (const Error* e = &error.Cause(); *e; e = &e->Cause()) {
    // A cause already quoted in its parent's message is not repeated.
    if (parent->Message().find(e->Message()) == std::string::npos) {
      out += "\n    caused by: ";
      out += e->Message();
    }
    parent = e;
  }
  return out;
}

void ExitFatal(const Error& error) { ExitProcess(2, FatalReport(error) + "\n"); }

}  // namespace base
