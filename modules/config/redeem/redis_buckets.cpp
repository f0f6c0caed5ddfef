/*
 * Keeps the limiter's token buckets in Redis, so processes using the same server share them. Wait
 * and Take both go through Run and the one script, which refills the bucket for the time passed,
 * takes a token if asked and returns the wait. Redis runs a script as one step, so two calls at
 * once cannot both work from the same count.
 */
#include "modules/config/redeem/redis_buckets.h"

#include <openssl/sha.h>

#include "platform/base/format.h"

namespace redeem {
namespace {

// KEYS[1] the bucket; ARGV burst, tokens per second, 1 to take one. Returns the milliseconds
// until the bucket holds a token (0: it holds one). Times are the server's, in milliseconds.
constexpr const char* kScript = R"LUA(
local burst = tonumber(ARGV[1])
local rate = tonumber(ARGV[2])
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local held = redis.call('HMGET', KEYS[1], 'tokens', 'at')
local tokens = tonumber(held[1]) or burst
local at = tonumber(held[2]) or now
tokens = math.min(burst, tokens + math.max(0, now - at) * rate / 1000)
if ARGV[3] == '1' then
  tokens = math.max(0, tokens - 1)
  redis.call('HSET', KEYS[1], 'tokens', tostring(tokens), 'at', tostring(now))
  redis.call('PEXPIRE', KEYS[1], math.ceil((burst - tokens) * 1000 / rate) + 1000)
end
if tokens >= 1 then return 0 end
return math.ceil((1 - tokens) * 1000 / rate)
)LUA";

// EVALSHA names a script by the SHA-1 of its text in hex, so this must hash exactly the bytes that
// EVAL sends.
std::string Sha1Hex(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::Sprintf("%x", std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Fixed notation with six decimals: a rate of 1/180 per second is sent as 0.005556.
std::string Number(double v) { return base::Sprintf("%.6f", v); }

}  // namespace

RedisBuckets::RedisBuckets(std::shared_ptr<redis::Client> client) : client_(std::move(client)) {}

base::Result<int64_t> RedisBuckets::Run(const std::string& key, const BucketRule& rule, bool take) {
  static const std::string kSha = Sha1Hex(kScript);
  const std::string fullKey = kLimitKeyPrefix + key;
  // The "1" is the number of keys: fullKey becomes KEYS[1] and the rest ARGV.
  std::vector<std::string> args = {"EVALSHA", kSha, "1", fullKey, Number(rule.burst), Number(rule.perSecond),
                                   take ? "1" : "0"};
  auto reply = client_->Do(args);
  // A server that has not seen the script yet (restarted, another Cluster node) gets it whole.
  if (reply.ok() && reply->IsError() && reply->str.starts_with("NOSCRIPT")) {
    args[0] = "EVAL";
    args[1] = kScript;
    reply = client_->Do(args);
  }
  if (!reply.ok()) return reply.error();
  if (reply->IsError()) return base::Errorf("redemption limiter script: %s", reply->str);
  if (reply->type != redis::Reply::Type::kInteger) return base::Error::New("redemption limiter script: not a number");
  return reply->integer;
}

// Writes nothing. An absent bucket counts as full; one left at 0 tokens a second ago, at 0.5 per
// second, holds 0.5 and gives 1000 ms.
base::Result<std::chrono::milliseconds> RedisBuckets::Wait(const std::string& key, const BucketRule& rule) {
  auto ms = Run(key, rule, false);
  if (!ms.ok()) return ms.error();
  return std::chrono::milliseconds(*ms);
}

// Tokens stop at 0, so taking from a bucket with 0.4 leaves no debt. The key expires a second
// after the bucket would be full again, when it no longer differs from an absent one.
base::Error RedisBuckets::Take(const std::string& key, const BucketRule& rule) {
  auto ms = Run(key, rule, true);
  return ms.ok() ? base::Error() : ms.error();
}

}  // namespace redeem
