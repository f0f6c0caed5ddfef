#include "platform/script/watchdog.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace script {
namespace {

class Watchdog {
 public:
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  uint64_t Arm(JSContext* cx, Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    uint64_t ticket = ++last_ticket_;
    entries_.push_back(Entry{ticket, cx, deadline});
    // Only a deadline before the one the thread sleeps until needs to wake it.
    if (deadline < wake_at_) {
      wake_at_ = deadline;
      wake_.notify_one();
    }
    return ticket;
  }

  void Disarm(uint64_t ticket) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ticket == ticket; });
    if (it == entries_.end()) return;
    *it = entries_.back();
    entries_.pop_back();
  }

 private:
  struct Entry {
    uint64_t ticket;
    JSContext* cx;
    Clock::time_point deadline;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      Clock::time_point next = Clock::time_point::max();
      Clock::time_point now = Clock::now();
      for (size_t i = 0; i < entries_.size();) {
        if (entries_[i].deadline <= now) {
          // Under the lock, so the context is still alive (Disarm waits for the lock).
          JS_RequestInterruptCallback(entries_[i].cx);
          entries_[i] = entries_.back();
          entries_.pop_back();
        } else {
          next = std::min(next, entries_[i].deadline);
          ++i;
        }
      }
      wake_at_ = next;
      if (next == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Entry> entries_;  // a few: one per call with a deadline of its own
  Clock::time_point wake_at_ = Clock::time_point::max();  // when the thread wakes next
  uint64_t last_ticket_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

Watchdog& TheWatchdog() {
  static Watchdog watchdog;  // joined at normal exit
  return watchdog;
}

}  // namespace

uint64_t ArmWatchdog(JSContext* cx, Clock::time_point deadline) { return TheWatchdog().Arm(cx, deadline); }

void DisarmWatchdog(uint64_t ticket) {
  if (ticket != 0) TheWatchdog().Disarm(ticket);
}

}  // namespace script
