#include "platform/base/process.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace base {

namespace {

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}

std::vector<std::function<void()>>& Hooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

}  // namespace

void Fatal(Error error) {
  if (!error) error = Error::New("fatal error");
  throw FatalError(std::move(error));
}

void AddExitHook(std::function<void()> hook) {
  std::lock_guard lock(HookMutex());
  Hooks().push_back(std::move(hook));
}

void ExitProcess(int status) {
  static std::mutex exiting;
  exiting.lock();  // never unlocked: a second caller waits for the process to end
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(HookMutex());
    hooks = Hooks();
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
  std::fflush(nullptr);
  _exit(status);
}

std::string FatalReport(const Error& error) {
  std::string out = error.Message();
  const Error* parent = &error;
  for (const Error* e = &error.Cause(); *e; e = &e->Cause()) {
    if (parent->Message().find(e->Message()) == std::string::npos) {
      out += "\n    caused by: ";
      out += e->Message();
    }
    parent = e;
  }
  return out;
}

void ExitFatal(const Error& error) {
  const std::string report = FatalReport(error) + "\n";
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  ExitProcess(2);
}

}  // namespace base
