/*
 * Keeps jobs in a map by id and their due times in a min-heap, both guarded by one mutex. Adding a
 * job fills both and wakes the loop, which sleeps until the earliest entry is due, looks its id up
 * in the map and runs the job with the mutex released. Jobs may be added before Start; they wait
 * in the heap until the loop runs.
 */
#include "platform/cron/cron.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

namespace cron {

namespace {

struct Job {
  std::function<void()> run;
  Clock::duration interval{0};  // zero: once
};

struct Due {
  Clock::time_point when;
  uint64_t id;
  // Equal times fall back to the id, so jobs due together run in the order they were added.
  bool operator>(const Due& o) const { return when > o.when || (when == o.when && id > o.id); }
};

constexpr auto kIdleWait = std::chrono::hours(1);

// Runs `job`; what it threw, if anything.
std::optional<std::string> RunGuarded(const Job& job) {
  try {
    job.run();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
  return std::nullopt;
}

}  // namespace

struct Scheduler::State {
  mutable std::mutex mu;
  std::condition_variable wake;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> heap;
  std::unordered_map<uint64_t, std::shared_ptr<Job>> jobs;
  uint64_t nextID = 1;
  bool started = false;
  std::function<void(const std::string&)> errorHandler;

  uint64_t Add(Clock::time_point when, std::shared_ptr<Job> job) {
    std::lock_guard lock(mu);
    const uint64_t id = nextID++;
    jobs.emplace(id, std::move(job));
    heap.push({when, id});
    wake.notify_one();
    return id;
  }

  void Loop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (heap.empty()) {
        wake.wait_for(lock, kIdleWait);
        continue;
      }
      const Due top = heap.top();
      // Checked again after every wake, since an earlier job may have been added or the wake may
      // be spurious.
      if (Clock::now() < top.when) {
        wake.wait_until(lock, top.when);
        continue;
      }
      heap.pop();
      auto it = jobs.find(top.id);
      if (it == jobs.end()) continue;  // removed
      // Shares ownership, so the job survives the erase below or a Remove during its run.
      std::shared_ptr<Job> job = it->second;
      if (job->interval.count() > 0) {
        // Counts from the due time, not from now, so runs don't drift but late ones catch up: due
        // at 100 s every 10 s and finishing at 125 s, it runs for 110 and 120 back to back.
        heap.push({top.when + job->interval, top.id});
      } else {
        jobs.erase(it);
      }
      std::function<void(const std::string&)> onError = errorHandler;
      // Lets the job or the handler call the scheduler without deadlock.
      lock.unlock();
      if (std::optional<std::string> failure = RunGuarded(*job)) {
        if (onError) {
          try {
            onError(*failure);
          } catch (...) {
          }
        } else {
          std::fprintf(stderr, "cron: job %llu failed: %s\n", static_cast<unsigned long long>(top.id), failure->c_str());
        }
      }
      lock.lock();
    }
  }
};

Scheduler::Scheduler() : s_(std::make_shared<State>()) {}
Scheduler::~Scheduler() = default;

uint64_t Scheduler::AddAt(Clock::time_point when, std::function<void()> job) {
  return s_->Add(when, std::make_shared<Job>(Job{std::move(job), Clock::duration{0}}));
}

uint64_t Scheduler::AddEvery(Clock::duration interval, std::function<void()> job) {
  // A zero interval would mark the job as run once.
  if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
  return s_->Add(Clock::now() + interval, std::make_shared<Job>(Job{std::move(job), interval}));
}

void Scheduler::Remove(uint64_t id) {
  std::lock_guard lock(s_->mu);
  // The heap entry stays until due, when Loop finds no job and drops it.
  s_->jobs.erase(id);
}

size_t Scheduler::Size() const {
  std::lock_guard lock(s_->mu);
  // A one-time job is no longer counted once its run begins; a repeating one still is.
  return s_->jobs.size();
}

void Scheduler::SetErrorHandler(std::function<void(const std::string& what)> handler) {
  std::lock_guard lock(s_->mu);
  s_->errorHandler = std::move(handler);
}

void Scheduler::Start() {
  std::lock_guard lock(s_->mu);
  if (s_->started) return;
  s_->started = true;
  // The loop owns the state, so it outlives the scheduler object if that is ever destroyed.
  std::thread([s = s_] { s->Loop(); }).detach();
}

bool Scheduler::Running() const {
  std::lock_guard lock(s_->mu);
  return s_->started;
}

}  // namespace cron
