// Limits failed redemption calls (an unknown code, a malformed call) per player and per
// calling address, so that codes cannot be found by guessing: a token bucket for each (see
// bucket_store.h), checked before a call and drawn on after a failed one.
//
// With a Redis client the buckets are in Redis, shared by every server. When Redis does not
// answer, the limiter counts in memory instead and says so once in the log; it asks Redis
// again at most every `redisRetry` (one call at a time does; the others stay in memory), and
// says so once when Redis answers again. Buckets counted in memory meanwhile are this
// server's alone.
//
// Thread-safety: any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "modules/config/redeem/bucket_store.h"
#include "modules/config/redeem/memory_buckets.h"
#include "platform/redis/redis.h"

namespace redeem {

struct LimiterRules {
  BucketRule perUser{10, 10.0 / 60};   // 10 at once, then one every 6 s
  BucketRule perAddress{600, 10};      // a game server calls for many players
  std::chrono::milliseconds redisRetry{5000};
  size_t maxMemoryKeys = 200000;       // per rule, in memory
};

class AttemptLimiter {
 public:
  // `redis` null: in memory only. `log` gets the lines about Redis (warning: true when it
  // stopped answering).
  AttemptLimiter(LimiterRules rules, std::shared_ptr<redis::Client> redis,
                 std::function<void(bool warning, const std::string& line)> log);

  // Nothing when the call may go on; else how long the caller must wait (the longest wait of
  // its buckets). `user` is nothing when the call did not name one.
  std::optional<std::chrono::milliseconds> Refusal(std::optional<uint32_t> user, std::string_view address);
  // Counts a failed call against its buckets.
  void Failed(std::optional<uint32_t> user, std::string_view address);

  // True while the buckets are in Redis.
  bool InRedis() const;

 private:
  struct Key {
    std::string text;
    const BucketRule* rule;
    MemoryBuckets* memory;
  };
  // The keys of a call: the player's (when named) and the address's.
  size_t KeysOf(std::optional<uint32_t> user, std::string_view address, Key (&keys)[2]);
  // The Redis store to use for this call, or null (memory).
  BucketStore* Store();
  void RedisFailed(const base::Error& err);
  void RedisAnswered();

  const LimiterRules rules_;
  MemoryBuckets users_, addresses_;
  std::unique_ptr<BucketStore> redis_;
  std::function<void(bool, const std::string&)> log_;
  std::mutex mu_;
  bool redisDown_ = false;                            // guarded by mu_
  std::chrono::steady_clock::time_point nextTry_{};   // guarded by mu_
  bool probing_ = false;                              // guarded by mu_
  std::atomic<bool> inRedis_{false};
};

}  // namespace redeem
