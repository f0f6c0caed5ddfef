// The faults of one run, listed together: every fault is counted, the first `cap` are kept
// with their text, so a file with a million bad rows gives a readable report in bounded
// memory. Not thread-safe.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace configdata {

class Problems {
 public:
  explicit Problems(size_t cap = 100) : cap_(cap) {}

  void Add(std::string text);
  // One more fault that was not looked at in detail (a search that stopped at the cap).
  void AddUncounted() { more_ = true; }
  size_t count() const { return count_; }
  bool empty() const { return count_ == 0 && !more_; }
  const std::vector<std::string>& kept() const { return kept_; }
  // Writes the kept texts, one per line, then "... and N more" when some were not kept.
  void Print(FILE* out) const;

 private:
  size_t cap_;
  size_t count_ = 0;
  bool more_ = false;
  std::vector<std::string> kept_;
};

}  // namespace configdata
