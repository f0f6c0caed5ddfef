/*
 * Draws a one-line progress bar on a terminal and keeps other output from mixing with it. Update,
 * Say and Aside take mu_ for one step, while Hide keeps it locked until Show; drawn_ tells whether
 * a bar must be erased first and redrawn afterwards.
 */
#include "tools/config-cdk/progress.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace configcdk {

Progress::Progress(int fd, int64_t total)
    : fd_(fd), total_(total), enabled_(total >= kLargeCount && isatty(fd) == 1) {}

void Progress::Write(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = write(fd_, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to say it
    at += static_cast<size_t>(n);
  }
}

void Progress::Draw() {
  if (!enabled_ || total_ <= 0) return;
  constexpr int kWidth = 20;
  // Multiplied before dividing, since integer division would otherwise give 0 until the end: 250
  // of 1000 fills 250 * 20 / 1000 = 5 places.
  const int filled = static_cast<int>(done_ * kWidth / total_);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kWidth, '.');
  char text[128];
  std::snprintf(text, sizeof text, "\r[%s] %3d%%  %lld/%lld codes", bar.c_str(), static_cast<int>(done_ * 100 / total_),
                static_cast<long long>(done_), static_cast<long long>(total_));
  Write(text);
  drawn_ = true;
}

void Progress::Erase() {
  if (!drawn_) return;
  Write("\r\033[K");
  drawn_ = false;
}

void Progress::Update(int64_t done) {
  std::lock_guard lock(mu_);
  done_ = done;
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // Limits redrawing to ten times a second, but lets the final count through so the bar ends at
  // 100%.
  if (drawn_ && done < total_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  Draw();
}

void Progress::Say(const std::string& text, std::chrono::milliseconds wait, bool last) {
  // Polled rather than a timed lock: the wait is rare, and a plain mutex is what every
  // checker of this code understands.
  std::unique_lock lock(mu_, std::try_to_lock);
  for (const auto until = std::chrono::steady_clock::now() + wait; !lock.owns_lock();) {
    if (std::chrono::steady_clock::now() >= until) {
      // Written without the lock, so drawn_ and enabled_ are left alone.
      Write("\n" + text);  // the terminal is held by a blocked write: at least start a line
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.try_lock();
  }
  const bool was = drawn_;
  Erase();
  Write(text);
  if (last) {
    enabled_ = false;
  } else if (was) {
    Draw();
  }
}

void Progress::Aside(const std::function<void()>& write) {
  std::lock_guard lock(mu_);
  const bool was = drawn_;
  Erase();
  write();
  if (was) Draw();
}

void Progress::Hide() {
  // Stays locked on return: the same thread must call Show, and must not call Update or Aside in
  // between, which would block on the mutex.
  mu_.lock();
  hidden_ = drawn_;
  Erase();
}

void Progress::Show() {
  if (hidden_) Draw();
  hidden_ = false;
  mu_.unlock();
}

}  // namespace configcdk
