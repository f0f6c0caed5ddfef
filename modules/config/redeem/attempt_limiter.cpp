/*
 * Checks and charges the token buckets of redemption calls, choosing for each call between Redis
 * and this server's memory. Refusal and Failed take the same path: KeysOf lists the buckets, Store
 * picks the store, and the outcome goes to RedisFailed or RedisAnswered. Those two maintain the
 * shared state: the outage fields under mu_ and the atomic inRedis_. Refusal takes no token, so a
 * caller asks it before the call and reports a failure through Failed afterwards.
 */
#include "modules/config/redeem/attempt_limiter.h"

#include <algorithm>

#include "modules/config/redeem/redis_buckets.h"
#include "platform/base/format.h"

namespace redeem {

AttemptLimiter::AttemptLimiter(LimiterRules rules, std::shared_ptr<redis::Client> redis,
                               std::function<void(bool, const std::string&)> log)
    : rules_(rules),
      users_(rules.maxMemoryKeys),
      addresses_(rules.maxMemoryKeys),
      redis_(redis ? std::make_unique<RedisBuckets>(std::move(redis)) : nullptr),
      log_(std::move(log)),
      inRedis_(redis_ != nullptr) {}

size_t AttemptLimiter::KeysOf(std::optional<uint32_t> user, std::string_view address, Key (&keys)[2]) {
  size_t n = 0;
  if (user) keys[n++] = {"u:" + std::to_string(*user), &rules_.perUser, &users_};
  keys[n++] = {"a:" + std::string(address), &rules_.perAddress, &addresses_};
  return n;
}

BucketStore* AttemptLimiter::Store() {
  if (!redis_) return nullptr;
  // While Redis answers, calls leave here without taking the lock.
  if (inRedis_.load()) return redis_.get();
  std::lock_guard lock(mu_);
  // Another thread may have seen Redis recover before this one got the lock.
  if (!redisDown_) return redis_.get();
  // While Redis is down one call at a time asks it again, once the pause has passed.
  if (probing_ || std::chrono::steady_clock::now() < nextTry_) return nullptr;
  // Claims the probe. Only RedisFailed and RedisAnswered clear the flag, so whoever gets a store
  // from here must end in one of them, or Redis would not be asked again.
  probing_ = true;
  return redis_.get();
}

// Each failure moves the next probe on by redisRetry. With 5000 ms, a failure at second 0 allows a
// probe from second 5, and if that fails, the next from second 10.
void AttemptLimiter::RedisFailed(const base::Error& err) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // True only on the change from up to down, which gives one log line per outage.
    first = !redisDown_;
    redisDown_ = true;
    probing_ = false;
    nextTry_ = std::chrono::steady_clock::now() + rules_.redisRetry;
  }
  inRedis_.store(false);
  // Logged after the lock is released, so a slow log callback does not hold up threads waiting in
  // Store.
  if (first && log_) {
    log_(true, base::Sprintf("redemption limiter: Redis does not answer (%v); counting failed attempts in memory "
                             "until it does",
                             err));
  }
}

void AttemptLimiter::RedisAnswered() {
  if (inRedis_.load()) return;
  bool back = false;
  {
    std::lock_guard lock(mu_);
    back = redisDown_;
    redisDown_ = false;
    probing_ = false;
  }
  inRedis_.store(true);
  if (back && log_) log_(false, "redemption limiter: Redis answers again; counting failed attempts in Redis");
}

std::optional<std::chrono::milliseconds> AttemptLimiter::Refusal(std::optional<uint32_t> user,
                                                                 std::string_view address) {
  Key keys[2];
  const size_t n = KeysOf(user, address, keys);
  std::chrono::milliseconds longest{0};
  BucketStore* store = Store();
  for (size_t i = 0; i < n; ++i) {
    base::Result<std::chrono::milliseconds> wait = std::chrono::milliseconds(0);
    if (store != nullptr) {
      wait = store->Wait(keys[i].text, *keys[i].rule);
      if (!wait.ok()) {
        RedisFailed(wait.error());
        // Memory takes over for this key and the remaining ones, so a call never fails because of
        // Redis.
        store = nullptr;
      }
    }
    if (store == nullptr) wait = keys[i].memory->Wait(keys[i].text, *keys[i].rule);
    if (wait.ok()) longest = std::max(longest, *wait);
  }
  // A store that is still set answered for every key.
  if (store != nullptr) RedisAnswered();
  if (longest.count() == 0) return std::nullopt;
  return longest;
}

void AttemptLimiter::Failed(std::optional<uint32_t> user, std::string_view address) {
  Key keys[2];
  const size_t n = KeysOf(user, address, keys);
  BucketStore* store = Store();
  for (size_t i = 0; i < n; ++i) {
    if (store != nullptr) {
      base::Error err = store->Take(keys[i].text, *keys[i].rule);
      // A key already charged in Redis is not charged again in memory; only the key that failed
      // and those after it are.
      if (!err) continue;
      RedisFailed(err);
      store = nullptr;
    }
    (void)keys[i].memory->Take(keys[i].text, *keys[i].rule);
  }
  if (store != nullptr) RedisAnswered();
}

bool AttemptLimiter::InRedis() const { return inRedis_.load(); }

}  // namespace redeem
