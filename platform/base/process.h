// Fatal errors and the one way the process ends.
//
// A fatal error is raised with Fatal(): it unwinds (as FatalError) to whoever can report it —
// the start-up list, a check's thread, or a guard such as the database connector's, which
// replaces it by its own fatal error. Whoever reports it ends the process with ExitFatal().
// Nothing else ends the process: ExitProcess() is the single exit. It runs the exit hooks
// first (the logger drains its queue there), then writes its last words on standard error,
// so a fatal report is the last thing a reader sees and no queued output is lost.
//
// Thread-safety: all functions may be called from any thread. The first thread to reserve the
// exit (ReserveExit, or ExitProcess) ends the process; any other thread's ExitProcess blocks
// until the process is gone.
#pragma once

#include <exception>
#include <functional>

#include "platform/base/error.h"
#include "platform/base/format.h"

namespace base {

class FatalError : public std::exception {
 public:
  explicit FatalError(Error error) : error_(std::move(error)) {}
  const Error& error() const { return error_; }
  const char* what() const noexcept override { return error_.Message().c_str(); }

 private:
  Error error_;
};

// Raises a fatal error carrying `error`.
[[noreturn]] void Fatal(Error error);

template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  Fatal(Errorf(format, args...));
}

// Adds work to run once before the process ends, on every path through ExitProcess (hooks
// run latest-added first). Hooks must not call ExitProcess.
void AddExitHook(std::function<void()> hook);

// Reserves the exit for the calling thread: from now on ExitProcess on any other thread
// blocks until the process has ended. Blocks while another thread holds it; a second call on
// the same thread does nothing. For an exit that needs time to compose its last words.
void ReserveExit();

// Sets (or, with null, clears) the guard that ExitProcess runs first, before it reserves the
// exit, on a thread that has not reserved it. The guard may end the process itself (the check
// runner's time-out does, once its time is up).
void SetExitGuard(std::function<void()> guard);

// Runs the guard and reserves the exit (unless this thread holds it), runs the exit hooks,
// flushes standard output, writes `lastWords` on standard error, and ends the process with
// `status` without running static destructors (background threads may still be running).
[[noreturn]] void ExitProcess(int status, std::string_view lastWords = {});

// Ends the process with status 2 and the fatal error report (FatalReport, then a line feed)
// as its last words.
[[noreturn]] void ExitFatal(const Error& error);

// The report ExitFatal writes, without the trailing line feed (for tests and the runner).
std::string FatalReport(const Error& error);

}  // namespace base
