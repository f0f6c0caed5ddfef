// The pseudo-random order of -test.shuffle.
//
// The order depends on the seed alone, on every build and machine: the generator is SplitMix64
// and the permutation a Fisher-Yates shuffle drawing with rejection (no modulo bias), both
// written out here rather than taken from the standard library, whose distributions are not
// specified bit for bit. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace check {

// SplitMix64: a 64-bit state advanced by a fixed increment and mixed on output.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // A value in [0, bound); requires bound > 0.
  uint64_t Below(uint64_t bound);

 private:
  uint64_t state_;
};

// A permutation of 0..n-1 for `seed`: element i of the result is the index of the entry that
// runs in position i.
std::vector<size_t> ShuffledOrder(size_t n, int64_t seed);

}  // namespace check
