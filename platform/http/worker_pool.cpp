/*
 * Submitters and workers meet at one deque guarded by mu_: TrySubmit appends and wakes one thread,
 * and Loop takes from the front, so jobs start in the order they were queued.
 */
#include "platform/http/worker_pool.h"

namespace http {

WorkerPool::WorkerPool(size_t threads, size_t queueCapacity) : capacity_(queueCapacity) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::TrySubmit(std::function<void()>& job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void WorkerPool::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // An empty queue here means stopping_ ended the wait; while jobs remain, the thread keeps
      // taking them even after stopping_ is set.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace http
