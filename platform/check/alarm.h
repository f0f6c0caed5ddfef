// The time limit of -test.timeout: an alarm that ends the process when the run lasts too long.
//
// The deadline is the start plus the time-out, saturated (a time-out too large to add means no
// limit in practice). Once it has passed, Expired() is true: the report prints nothing more
// (the entry makes it ask), and the alarm fires, on its own thread or on whichever thread
// reaches the exit or Stop() first. Firing reserves the process's exit, so no other thread can
// end it meanwhile, and writes on standard error
//   test timed out after 1m0s
//   running tests:
//   <tab>TestName (12s)
// (the last two parts only while checks run; elapsed times rounded to the second), then a dump
// of the process's threads (id, name, scheduler state and, where the thread answers, its
// stack), and ends the process with status 2.
//
// Thread-safety: an Alarm is made and destroyed by the entry thread; Expired() may be called
// from any thread; `running` is called on whichever thread fires and must be safe to call
// from there (Runner::Running is).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/check/runner.h"

namespace check {

class Alarm {
 public:
  using RunningFunc = std::function<std::vector<Runner::RunningCheck>()>;

  // Starts the alarm thread and takes the process's exit guard; requires timeout > 0.
  Alarm(base::Duration timeout, RunningFunc running);
  // Stop().
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // True once the deadline has passed and Stop() has not come first; it then stays true.
  bool Expired() const;
  // Ends the alarm and gives the exit guard back, when the deadline has not passed. When it
  // has, the alarm fires (here or on its own thread) and Stop() does not return.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The alarm's message without a trailing line break: "test timed out after 1s" and, for
// running checks, "\nrunning tests:" and one "\n\tNAME (ELAPSED)" each.
std::string TimeoutMessage(base::Duration timeout, const std::vector<Runner::RunningCheck>& running,
                           std::chrono::steady_clock::time_point now);

// A readable dump of the process's threads, one block per thread: "thread ID \"NAME\" (STATE)"
// and, when it could be taken, its stack indented below.
std::string ThreadDump();

}  // namespace check
