// The shuffle order: a permutation that depends on the seed alone.
#include "platform/check/shuffle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace check {
namespace {

TEST(Shuffle, GeneratorIsSplitMix64) {
  // Published reference outputs of SplitMix64 seeded with 0: the order must never depend on
  // the library or the machine.
  SplitMix64 rng(0);
  EXPECT_EQ(rng.Next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(rng.Next(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(rng.Next(), 0x06c45d188009454fULL);
}

TEST(Shuffle, BelowStaysInRange) {
  SplitMix64 rng(7);
  EXPECT_EQ(rng.Below(1), 0u);
  for (uint64_t bound : {2ull, 3ull, 10ull, (1ull << 63) + 1}) {
    for (int i = 0; i < 100; ++i) EXPECT_LT(rng.Below(bound), bound);
  }
}

TEST(Shuffle, OrderIsAPermutationFixedBySeed) {
  for (size_t n : {0u, 1u, 2u, 5u, 64u}) {
    for (int64_t seed : {int64_t{0}, int64_t{42}, int64_t{-1}, INT64_MIN}) {
      std::vector<size_t> order = ShuffledOrder(n, seed);
      EXPECT_EQ(order, ShuffledOrder(n, seed));
      std::vector<size_t> sorted = order;
      std::sort(sorted.begin(), sorted.end());
      std::vector<size_t> identity(n);
      std::iota(identity.begin(), identity.end(), size_t{0});
      EXPECT_EQ(sorted, identity) << n << " " << seed;
    }
  }
  EXPECT_NE(ShuffledOrder(64, 1), ShuffledOrder(64, 2));
  // Pinned, so that a change of generator or shuffle shows.
  EXPECT_EQ(ShuffledOrder(8, 42), (std::vector<size_t>{3, 1, 6, 2, 4, 0, 7, 5}));
}

}  // namespace
}  // namespace check
