// What a redemption call comes to, and how each outcome is answered: one table that the
// routes, the metrics and the documentation all read.
//
// Pure data; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace redeem {

enum class Outcome : uint8_t {
  kRedeemed,         // 200: one was taken; the answer holds the redemption
  kReplayed,         // 200: the call was made before with this Idempotency-Key and body
  kAlreadyRedeemed,  // 409: this player redeemed the code before; the first answer again
  kUnknownCode,      // 404: no such code, or its row was deleted
  kExpired,          // 410: valid_end_time has passed
  kBoundToOther,     // 403: the code is bound to another player
  kUsedUp,           // 410: exchange_remain_count is 0
  kKeyReused,        // 422: the Idempotency-Key was sent before with another body
  kInvalid,          // 400: the call itself is malformed (no query was made)
  kLimited,          // 429: too many failed calls lately
  kFailed,           // 503: the database could not be reached, or the call's fate is unknown
};

struct OutcomeInfo {
  Outcome outcome;
  unsigned status;          // the HTTP status
  std::string_view error;   // the answer's "error" (empty for the 200s)
  std::string_view label;   // the metric label
  bool failedAttempt;       // counts against the caller's allowance of failed calls
};

// Every outcome, in the order above.
std::span<const OutcomeInfo> Outcomes();
const OutcomeInfo& InfoOf(Outcome outcome);

}  // namespace redeem
