#include "platform/script/watchdog.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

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
    entries_.emplace(ticket, Entry{cx, deadline});
    wake_.notify_all();
    return ticket;
  }

  void Disarm(uint64_t ticket) {
    std::lock_guard lock(mu_);
    entries_.erase(ticket);
  }

 private:
  struct Entry {
    JSContext* cx;
    Clock::time_point deadline;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      Clock::time_point next = Clock::time_point::max();
      Clock::time_point now = Clock::now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.deadline <= now) {
          // Under the lock, so the context is still alive (Disarm waits for the lock).
          JS_RequestInterruptCallback(it->second.cx);
          it = entries_.erase(it);
        } else {
          next = std::min(next, it->second.deadline);
          ++it;
        }
      }
      if (next == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<uint64_t, Entry> entries_;  // a few: one per thread running a call with a deadline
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
