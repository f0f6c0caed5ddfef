// The progress bar of config-cdk on standard error:
//   [##########..........]  50%  500000/1000000 codes
// drawn on one line that each update rewrites, at most ten times a second, and erased at
// the end. Off (every call does nothing) unless enabled. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace configcdk {

class Progress {
 public:
  // Enabled when `out` is a terminal and `total` reaches kLargeCount.
  static constexpr int64_t kLargeCount = 50'000;
  Progress(FILE* out, int64_t total);

  // Shows `done` of the total.
  void Update(int64_t done);
  // Erases the bar, leaving the cursor at the start of the empty line.
  void Clear();

 private:
  FILE* out_;
  int64_t total_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace configcdk
