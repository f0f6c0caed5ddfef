/*
 * Checks the in-memory cache: expiry, replacement, clearing, huge times to live and use from
 * several threads. Set, Remove and Clear return an error that tests false on success, hence the
 * ASSERT_FALSE around them. A time to live of zero means no expiry. An expired entry is hidden
 * from reads at once but still counts in Size until a sweep removes it.
 */
#include "platform/cache/cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(MemoryCache, ExpiryAndSweep) {
  cache::MemoryAdapter m;
  ASSERT_FALSE(m.Set("keep", "1", cache::Duration{0}));
  ASSERT_FALSE(m.Set("short", "2", 50ms));
  EXPECT_EQ(m.Get("short")->value_or(""), "2");
  EXPECT_TRUE(*m.Contains("short"));
  // Taken after the Set, so 60 ms from here is past the 50 ms expiry; the sweep below gets the
  // same instant.
  const auto later = cache::MemoryAdapter::Clock::now() + 60ms;
  std::this_thread::sleep_until(later);
  // Expired entries are never returned, even before a sweep.
  EXPECT_FALSE(m.Get("short")->has_value());
  EXPECT_FALSE(*m.Contains("short"));
  EXPECT_EQ(*m.Size(), 2u);
  EXPECT_EQ(m.SweepExpired(later), 1u);
  EXPECT_EQ(*m.Size(), 1u);
  EXPECT_EQ(m.Get("keep")->value_or(""), "1");
  ASSERT_FALSE(m.Remove("keep"));
  EXPECT_FALSE(*m.Contains("keep"));
}

TEST(MemoryCache, TimeToLiveBeyondTheClockSaturates) {
  cache::MemoryAdapter m;
  const cache::Duration ttls[] = {
      std::chrono::duration_cast<cache::Duration>(std::chrono::years(293)),
      std::chrono::duration_cast<cache::Duration>(std::chrono::years(100000)),
      cache::Duration::max(),
  };
  // Adding Duration::max() to the current time would overflow, and a wrapped expiry in the past
  // would make the entry vanish at once.
  for (const cache::Duration ttl : ttls) {
    ASSERT_FALSE(m.Set("long", "v", ttl));
    EXPECT_EQ(m.Get("long")->value_or(""), "v") << ttl.count();
    EXPECT_EQ(m.SweepExpired(cache::MemoryAdapter::Clock::now() + std::chrono::hours(24 * 365 * 200)), 0u);
  }
}

TEST(MemoryCache, SetReplacesValueAndExpiry) {
  cache::MemoryAdapter m;
  ASSERT_FALSE(m.Set("k", "old", 1ms));
  // Must drop the old 1 ms expiry along with the old value, or the sleep below would lose "new".
  ASSERT_FALSE(m.Set("k", "new", cache::Duration{0}));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(m.Get("k")->value_or(""), "new");
  ASSERT_FALSE(m.Clear());
  EXPECT_EQ(*m.Size(), 0u);
}

TEST(Cache, ConcurrentWritersAndReaders) {
  cache::Cache c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 1000; ++i) {
        const std::string k = std::to_string(t) + ":" + std::to_string(i);
        // Odd numbers expire after 1 ms and even ones stay, so 500 keys per thread survive, 4 *
        // 500 = 2000 in all. The thread number in the key keeps writers apart.
        ASSERT_FALSE(c.Set(k, k, i % 2 ? 1ms : cache::Duration{0}));
        (void)c.Get(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(c.InMemory());
  std::this_thread::sleep_for(5ms);
  size_t present = 0;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 1000; ++i) present += *c.Contains(std::to_string(t) + ":" + std::to_string(i));
  EXPECT_EQ(present, 2000u);
}

}  // namespace
