// cron: a scheduler of jobs at a time or every interval, kept in a min-heap by due time.
//
// Run() is the loop: it sleeps until the earliest job is due (at most one hour when there is
// none), wakes at once when a job is added, and runs due jobs on the loop's own thread (jobs
// should be short; a long job delays the others). Start() runs the loop on a background thread.
// A job that throws is reported to the error handler (by default a line on standard error);
// the loop goes on, and a repeating job stays scheduled.
//
// Thread-safety: every member may be called from any thread. A scheduler is created once
// during start-up and lives until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace cron {

using Clock = std::chrono::steady_clock;

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `job` once at `when` (at once when that has passed). Returns the job's id.
  uint64_t AddAt(Clock::time_point when, std::function<void()> job);
  // Runs `job` every `interval` (> 0), first after one interval. Returns the job's id.
  uint64_t AddEvery(Clock::duration interval, std::function<void()> job);
  // Forgets the job; a run in progress finishes.
  void Remove(uint64_t id);
  // The number of jobs waiting.
  size_t Size() const;

  // Receives the text of each exception a job throws, on the loop's thread. Null restores
  // the default (standard error).
  void SetErrorHandler(std::function<void(const std::string& what)> handler);

  // Starts the loop on a background thread (once; later calls do nothing).
  void Start();
  bool Running() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace cron
