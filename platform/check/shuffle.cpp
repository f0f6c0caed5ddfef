/*
 * Shuffles indices with bounded draws from a seeded generator, so one seed gives one order.
 */
#include "platform/check/shuffle.h"

#include <numeric>
#include <utility>

namespace check {

uint64_t SplitMix64::Next() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t SplitMix64::Below(uint64_t bound) {
  // Reject the top partial block so that every residue is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t v;
  // With bound 10, UINT64_MAX % 10 is 5, so only the top six values are redrawn.
  do {
    v = Next();
  } while (v >= limit);
  return v % bound;
}

std::vector<size_t> ShuffledOrder(size_t n, int64_t seed) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  SplitMix64 rng(static_cast<uint64_t>(seed));
  // Each step fills position i - 1 from the i entries not yet placed, itself included.
  for (size_t i = n; i > 1; --i) {
    const size_t j = static_cast<size_t>(rng.Below(i));
    std::swap(order[i - 1], order[j]);
  }
  return order;
}

}  // namespace check
