// Token buckets of failed attempts, by key: each holds up to `burst` tokens, refilled at
// `perSecond`; a failed attempt takes one (never below 0), and a key whose bucket holds less
// than one is refused until it has one again. A key never seen has a full bucket.
//
// Two stores: in memory (memory_buckets.h), for one server, and in Redis (redis_buckets.h),
// shared by every server using that Redis. attempt_limiter.h chooses between them.
//
// Thread-safety: a store is used by any number of threads at once.
#pragma once

#include <chrono>
#include <string>

#include "platform/base/result.h"

namespace redeem {

struct BucketRule {
  double burst = 10;      // tokens a full bucket holds
  double perSecond = 1;   // tokens added back each second
};

class BucketStore {
 public:
  virtual ~BucketStore() = default;
  // How long until `key`'s bucket holds a token: zero when it holds one now.
  virtual base::Result<std::chrono::milliseconds> Wait(const std::string& key, const BucketRule& rule) = 0;
  // Takes one token from `key`'s bucket.
  virtual base::Error Take(const std::string& key, const BucketRule& rule) = 0;
};

// The pure arithmetic both stores share: the tokens a bucket holds after `elapsedMs` of
// refill, and the wait until it holds one.
double Refilled(double tokens, double elapsedMs, const BucketRule& rule);
std::chrono::milliseconds WaitFor(double tokens, const BucketRule& rule);

}  // namespace redeem
