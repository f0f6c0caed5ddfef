// A bounded pool of threads for blocking work (database calls), kept off the I/O threads.
//
// `threads` threads take jobs from a queue of at most `queueCapacity` waiting jobs. TrySubmit
// never blocks: when the queue is full it refuses at once, and the server answers 503 — a
// burst of slow requests degrades to quick refusals instead of a growing backlog.
// Thread-safety: TrySubmit may be called from any thread. The destructor runs the jobs already
// queued, then joins the threads (a job must therefore end on its own).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t queueCapacity);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` (moved from); false when the queue is full or the pool is stopping, and
  // `job` is then left to the caller as it was.
  bool TrySubmit(std::function<void()>& job);
  bool TrySubmit(std::function<void()>&& job) { return TrySubmit(job); }
  // Jobs waiting (not yet running), for a metrics gauge.
  size_t Queued() const;

 private:
  void Loop();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t capacity_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace http
