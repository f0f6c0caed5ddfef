// The check runner: start-up list, then the registered checks, each on a thread of its own.
//
// Main() is the whole process entry of a check executable:
//   1. run the start-up list (a fatal error there: report on standard error, exit status 2);
//   2. read the command line (options.h) and handle listing, shuffling, the processor list
//      and the time limit (RunWithOptions, entry.cpp);
//   3. run the checks in list order, as the settings select and repeat them;
//   4. "testing: warning: no tests to run" on standard error when none ran and no benchmark
//      pattern is set;
//   5. "FAIL" and exit status 1 when any failed, otherwise "PASS" and status 0.
// A fatal error inside a check (base::Fatal, or an escaping C++ exception) reports that check
// as failed, writes the error on standard error and ends the process with status 2: no later
// check runs and no closing line is printed.
//
// Thread-safety: Runner is driven from one thread (the entry); Running() may be called from
// any thread (the time-out alarm uses it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/check/check.h"
#include "platform/check/report.h"
#include "platform/startup/startup.h"

namespace check {

// One module's start-up step; the list runs in order, once, on the main thread.
using StartupStep = startup::Step;

// Runs every step in order. A step that raises a fatal error ends the process (status 2).
inline void RunStartup(std::span<const StartupStep> steps) { startup::Run(steps); }

// How one pass over the registry runs.
struct RunSettings {
  bool fullPath = false;   // full source path in failure entries
  bool shortMode = false;  // tells checks to keep short
  bool failFast = false;   // start no check once one has failed
  uint64_t count = 1;      // passes over the list per processor count
  // The checks to run: null runs every one.
  std::function<bool(std::string_view name)> selected;
};

class Runner {
 public:
  Runner(Report& report, RunSettings settings) : report_(report), settings_(std::move(settings)) {}

  // Runs `checks` `count` times in list order (a repetition is left out when the first pass
  // ran nothing), skipping unselected names without a trace and, with fail-fast, stopping
  // after the first failure. Returns true when no check that ran failed.
  bool RunPasses(const std::vector<CheckEntry>& checks);

  // Runs one check on a thread of its own and reports it; returns true when it passed.
  bool RunOne(const CheckEntry& entry);

  bool ranAny() const { return ranAny_; }
  bool anyFailed() const { return anyFailed_; }

  struct RunningCheck {
    std::string name;
    std::chrono::steady_clock::time_point started;
  };
  // The checks running now, with their start times.
  std::vector<RunningCheck> Running() const;

 private:
  Report& report_;
  RunSettings settings_;
  bool ranAny_ = false;
  bool anyFailed_ = false;
  mutable std::mutex runningMu_;
  std::vector<RunningCheck> running_;
};

// Steps 2 to 5 of Main for the arguments after the program name; `program` names the
// executable in the usage text. Returns the exit status: 0 passed (or nothing ran, listing,
// help), 1 a check failed or a selection pattern or processor list is invalid, 2 an option
// error (message and usage text on standard error). The time-out alarm and a fatal error
// inside a check end the process themselves (status 2).
int RunWithOptions(std::string_view program, const std::vector<std::string>& args,
                   const std::vector<CheckEntry>& checks);

// The process entry of a check executable; never returns.
[[noreturn]] void Main(int argc, char** argv, std::span<const StartupStep> startup,
                       const std::vector<CheckEntry>& checks);

}  // namespace check
