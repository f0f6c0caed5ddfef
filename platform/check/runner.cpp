/*
 * Runs checks one after another, each on a thread of its own that is joined before the next
 * begins. RunPasses picks the checks and RunOne carries one out, keeping the outcome in ranAny_
 * and anyFailed_. The list running_ is shared with callers of Running() and guarded by runningMu_.
 */
#include "platform/check/runner.h"

#include <pthread.h>

#include <exception>
#include <optional>
#include <thread>

#include "platform/base/process.h"

namespace check {

bool Runner::RunPasses(const std::vector<CheckEntry>& checks) {
  for (uint64_t pass = 0; pass < settings_.count; ++pass) {
    bool ranInPass = false;
    for (const CheckEntry& entry : checks) {
      if (settings_.selected && !settings_.selected(entry.name)) continue;
      // Asked after the selection, so an unselected check does not end the run; a failure from an
      // earlier call counts too.
      if (settings_.failFast && anyFailed_) return false;
      RunOne(entry);
      ranInPass = true;
    }
    if (!ranInPass) break;  // the first pass ran nothing: so would the others
  }
  return !anyFailed_;
}

bool Runner::RunOne(const CheckEntry& entry) {
  ranAny_ = true;
  EntrySink sink;
  if (report_.verbose()) sink = [this](const std::string& e) { report_.Entry(e); };
  T t(entry.name, settings_.fullPath, settings_.shortMode, std::move(sink));
  report_.Run(entry.name);

  const auto started = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(runningMu_);
    running_.push_back({entry.name, started});
  }
  std::optional<base::Error> fatal;
  std::thread thread([&] {
    // Linux limits a thread name to 15 characters plus a terminator and refuses a longer one.
    pthread_setname_np(pthread_self(), entry.name.substr(0, 15).c_str());
    // An exception leaving the thread's function would call std::terminate, so it is caught here
    // and carried out in fatal.
    try {
      entry.func(t);
    } catch (const CheckAbort&) {
    } catch (const base::FatalError& f) {
      fatal = f.error();
    } catch (const std::exception& e) {
      fatal = base::Errorf("panic: %s", e.what());
    } catch (...) {
      fatal = base::Error::New("panic: unknown exception");
    }
  });
  thread.join();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  {
    std::lock_guard lock(runningMu_);
    std::erase_if(running_, [&](const RunningCheck& r) { return r.name == entry.name && r.started == started; });
  }

  if (fatal) {
    t.Fail();
    // Reported before ExitFatal, so the failure line and its entries are already flushed.
    report_.Fail(entry.name, elapsed, t.Output());
    base::ExitFatal(*fatal);
  }
  if (t.Failed()) {
    anyFailed_ = true;
    report_.Fail(entry.name, elapsed, t.Output());
    return false;
  }
  report_.Pass(entry.name, elapsed);
  return true;
}

std::vector<Runner::RunningCheck> Runner::Running() const {
  std::lock_guard lock(runningMu_);
  return running_;
}

}  // namespace check
