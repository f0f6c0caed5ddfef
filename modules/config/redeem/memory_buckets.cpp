/*
 * Keeps token buckets in process memory and supplies the refill arithmetic. Keys are hashed onto
 * shards with a mutex each, so calls whose keys fall in different shards do not wait for each
 * other. A bucket is a token count and the time of its last Take: Wait works out the refill
 * without storing it, and Take writes both values back. A new key in a full shard triggers
 * MakeRoom, and a key dropped there counts as full again.
 */
#include "modules/config/redeem/memory_buckets.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace redeem {

// With burst 10 and 10 tokens a minute, a bucket left at 3 holds 5 after 12 s. Negative elapsed
// time counts as 0, since Take reads the clock before it has the lock and another thread may have
// stored a later time.
double Refilled(double tokens, double elapsedMs, const BucketRule& rule) {
  return std::min(rule.burst, tokens + std::max(0.0, elapsedMs) * rule.perSecond / 1000.0);
}

std::chrono::milliseconds WaitFor(double tokens, const BucketRule& rule) {
  if (tokens >= 1) return std::chrono::milliseconds(0);
  // Without refill no wait would be long enough, and the division below would be by zero, so a
  // fixed day is returned.
  if (rule.perSecond <= 0) return std::chrono::hours(24);
  // Rounded up so that the wait does not end before the token is there. At 10 tokens a second, 0.5
  // tokens gives 50 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil((1 - tokens) * 1000.0 / rule.perSecond)));
}

namespace {

double ElapsedMs(MemoryBuckets::Clock::time_point from, MemoryBuckets::Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// The limit is split evenly over the shards, with at least one key in each.
MemoryBuckets::MemoryBuckets(size_t maxKeys) : maxPerShard_(std::max<size_t>(1, maxKeys / kShards)) {}

MemoryBuckets::Shard& MemoryBuckets::ShardOf(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

base::Result<std::chrono::milliseconds> MemoryBuckets::Wait(const std::string& key, const BucketRule& rule) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.buckets.find(key);
  if (it == shard.buckets.end()) return std::chrono::milliseconds(0);
  return WaitFor(Refilled(it->second.tokens, ElapsedMs(it->second.at, Now()), rule), rule);
}

base::Error MemoryBuckets::Take(const std::string& key, const BucketRule& rule) {
  Shard& shard = ShardOf(key);
  const Clock::time_point now = Now();
  std::lock_guard lock(shard.mu);
  auto it = shard.buckets.find(key);
  if (it == shard.buckets.end()) {
    if (shard.buckets.size() >= maxPerShard_) MakeRoom(shard, now, rule);
    it = shard.buckets.emplace(key, Bucket{rule.burst, now}).first;
  }
  Bucket& b = it->second;
  // Stops at 0, so failures on an empty bucket add no debt: 0.4 tokens become 0, not -0.6.
  b.tokens = std::max(0.0, Refilled(b.tokens, ElapsedMs(b.at, now), rule) - 1);
  b.at = now;
  return {};
}

// The caller must hold the shard's lock. The rule passed in is applied to every bucket of the
// shard, so one MemoryBuckets should serve a single rule, as the limiter's separate stores for
// players and addresses do. Full buckets go first, which loses nothing because an absent key
// counts as full.
void MemoryBuckets::MakeRoom(Shard& shard, Clock::time_point now, const BucketRule& rule) {
  std::erase_if(shard.buckets, [&](const auto& kv) {
    return Refilled(kv.second.tokens, ElapsedMs(kv.second.at, now), rule) >= rule.burst;
  });
  if (shard.buckets.size() < maxPerShard_) return;
  // Still full of live buckets: the older half goes.
  std::vector<Clock::time_point> times;
  times.reserve(shard.buckets.size());
  for (const auto& kv : shard.buckets) times.push_back(kv.second.at);
  auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), mid, times.end());
  const Clock::time_point cut = *mid;
  // The cut itself is included, so at least one bucket goes and the new key has room. Of 5 buckets
  // with different times, the 3 oldest are dropped; buckets sharing the cut's time all go.
  std::erase_if(shard.buckets, [&](const auto& kv) { return kv.second.at <= cut; });
}

// Locks one shard at a time, so under concurrent calls the sum need not match any single moment.
size_t MemoryBuckets::Size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.buckets.size();
  }
  return n;
}

}  // namespace redeem
