// Fatal errors and the one way the process ends.
//
// A fatal error is raised with Fatal(): it unwinds (as FatalError) to whoever can report it —
// the start-up list, a check's thread, or a guard such as the database connector's, which
// replaces it by its own fatal error. Whoever reports it ends the process with ExitFatal().
// Nothing else ends the process: ExitProcess() is the single exit, and it first runs the exit
// hooks (the logger drains its queue there), so no queued output is lost.
//
// Thread-safety: all functions may be called from any thread. The first ExitProcess() wins;
// a concurrent second caller blocks until the process is gone.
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

// Runs the exit hooks, flushes standard output and error, and ends the process with `status`
// without running static destructors (background service threads may still be running).
[[noreturn]] void ExitProcess(int status);

// Writes the fatal error report on standard error — the message, then each cause whose text
// the message does not already hold — and ends the process with status 2.
[[noreturn]] void ExitFatal(const Error& error);

// The report ExitFatal writes, without the trailing line feed (for tests and the runner).
std::string FatalReport(const Error& error);

}  // namespace base
