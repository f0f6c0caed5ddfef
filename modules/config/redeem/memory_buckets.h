// Token buckets in this process's memory (bucket_store.h).
//
// Bounded: at most `maxKeys` buckets are kept. A bucket that has filled up again carries no
// information and is dropped first; when the bound is reached with no full bucket, the
// oldest-touched buckets go (their keys start afresh), so a flood of new keys costs memory up
// to the bound and no more.
//
// A store serves one rule (a bucket's fullness is judged by it): one store per rule.
//
// Thread-safety: any number of threads; keys are spread over shards, each under its own lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "modules/config/redeem/bucket_store.h"

namespace redeem {

class MemoryBuckets : public BucketStore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MemoryBuckets(size_t maxKeys = 200000);

  base::Result<std::chrono::milliseconds> Wait(const std::string& key, const BucketRule& rule) override;
  base::Error Take(const std::string& key, const BucketRule& rule) override;

  // Buckets held now.
  size_t Size() const;

  // Test hook: the clock read for refills (null: the steady clock).
  void TEST_SetClock(Clock::time_point (*now)()) { now_ = now; }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Bucket> buckets;
  };
  static constexpr size_t kShards = 16;

  Shard& ShardOf(const std::string& key);
  Clock::time_point Now() const { return now_ != nullptr ? now_() : Clock::now(); }
  // Makes room in `shard` for one more bucket. Requires shard.mu.
  void MakeRoom(Shard& shard, Clock::time_point now, const BucketRule& rule);

  const size_t maxPerShard_;
  std::array<Shard, kShards> shards_;
  Clock::time_point (*now_)() = nullptr;
};

}  // namespace redeem
