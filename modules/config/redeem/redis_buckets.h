// Token buckets in Redis (bucket_store.h), shared by every server that uses the same Redis.
//
// Each bucket is a hash under "kwil:redeem:limit:" + key holding its tokens and the time they
// were counted; a Lua script reads, refills and takes in one step on the server, with the
// server's clock, so servers with clocks apart still agree. A bucket expires once it would be
// full again. Works on one server, Sentinel and Cluster alike (one key per script call).
//
// Thread-safety: any number of threads (the client is).
#pragma once

#include <memory>
#include <string>

#include "modules/config/redeem/bucket_store.h"
#include "platform/redis/redis.h"

namespace redeem {

inline constexpr const char* kLimitKeyPrefix = "kwil:redeem:limit:";

class RedisBuckets : public BucketStore {
 public:
  explicit RedisBuckets(std::shared_ptr<redis::Client> client);

  // Errors: no reply (the client's error), or an error reply.
  base::Result<std::chrono::milliseconds> Wait(const std::string& key, const BucketRule& rule) override;
  base::Error Take(const std::string& key, const BucketRule& rule) override;

 private:
  base::Result<int64_t> Run(const std::string& key, const BucketRule& rule, bool take);
  std::shared_ptr<redis::Client> client_;
};

}  // namespace redeem
