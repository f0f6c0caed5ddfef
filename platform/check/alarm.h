// The time limit of -test.timeout: an alarm thread that ends the process when the run lasts
// too long.
//
// When the alarm fires it writes on standard error
//   test timed out after 1m0s
//   running tests:
//   <tab>TestName (12s)
// (the last two parts only while checks run; elapsed times rounded to the second), then a dump
// of the process's threads (id, name, scheduler state and, where the thread answers, its
// stack), and ends the process with status 2 through base::ExitProcess.
//
// Thread-safety: an Alarm is made and destroyed by the entry thread; `running` is called on
// the alarm thread and must be safe to call from there (Runner::Running is).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/format.h"
#include "platform/check/runner.h"

namespace check {

class Alarm {
 public:
  using RunningFunc = std::function<std::vector<Runner::RunningCheck>()>;

  // Starts the alarm thread; requires timeout > 0.
  Alarm(base::Duration timeout, RunningFunc running);
  // Stops the alarm if it has not fired.
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

 private:
  void Wait(std::chrono::steady_clock::time_point deadline);

  base::Duration timeout_;
  RunningFunc running_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// The alarm's message without a trailing line break: "test timed out after 1s" and, for
// running checks, "\nrunning tests:" and one "\n\tNAME (ELAPSED)" each.
std::string TimeoutMessage(base::Duration timeout, const std::vector<Runner::RunningCheck>& running,
                           std::chrono::steady_clock::time_point now);

// A readable dump of the process's threads, one block per thread: "thread ID \"NAME\" (STATE)"
// and, when it could be taken, its stack indented below.
std::string ThreadDump();

}  // namespace check
