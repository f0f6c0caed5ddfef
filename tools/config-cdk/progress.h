// config-cdk's progress bar on standard error, and everything else written to the terminal
// while it shows:
//   [##########..........]  50%  500000/1000000 codes
// The bar is drawn on one line that each update rewrites (at most ten times a second). Any
// other text for the terminal goes through this object, which clears the bar first and draws
// it again after, so that nothing is glued to it: the tool's messages (Say), the codes when
// standard output is the same terminal (Aside), and the log lines (Hide and Show, for
// logging::SetStdoutGuard). The bar is off (Update does nothing) unless standard error is a
// terminal and the count is large.
//
// Thread-safe: one lock orders the bar and the texts; a message that cannot get the terminal
// within its wait is written anyway (see Say).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace configcdk {

class Progress {
 public:
  // Enabled when `fd` is a terminal and `total` reaches kLargeCount.
  static constexpr int64_t kLargeCount = 50'000;
  Progress(int fd, int64_t total);

  // Shows `done` of the total.
  void Update(int64_t done);
  // Writes `text` (whole lines) with the bar cleared, and draws it again after unless `last`
  // (the bar is then closed). Waits at most `wait` for the terminal (a write under way
  // elsewhere may be blocked), then writes without it.
  void Say(const std::string& text, std::chrono::milliseconds wait = std::chrono::hours(24), bool last = false);
  // Runs `write` (which writes to the terminal) with the bar cleared.
  void Aside(const std::function<void()>& write);

  // The pair for logging::SetStdoutGuard: Hide takes the terminal and clears the bar, Show
  // draws it again and lets go. Always called in pairs, on one thread.
  void Hide();
  void Show();

 private:
  void Draw();   // with the lock held
  void Erase();  // with the lock held
  void Write(const std::string& text);

  const int fd_;
  const int64_t total_;
  std::mutex mu_;
  bool enabled_;
  bool drawn_ = false;
  bool hidden_ = false;  // cleared by Hide, to be drawn again by Show
  int64_t done_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace configcdk
