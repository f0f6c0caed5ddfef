// Redeeming a code, from a call as it arrives to its outcome: the body read strictly, the
// failed-attempt limiter asked, the code's form checked, then the one statement
// (redeem_statement.h) run on a pooled connection. Independent of HTTP: the routes turn an
// Answer into a response with outcome.h's table.
//
// The statement runs again, at once, when it met a concurrent redemption of the same player
// (the second run answers as the first redemption did), and once more on a fresh connection
// when the connection broke (a pooled connection left over from before a database restart);
// both are safe because the ledger lets a code be redeemed once per player whatever runs how
// often. When the second run also fails the outcome is kFailed: the call may or may not have
// been stored, and the caller should repeat it (docs: how to retry).
//
// Thread-safety: Redeem may run on any number of threads (each takes its own connection).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "modules/config/redeem/attempt_limiter.h"
#include "modules/config/redeem/outcome.h"
#include "modules/config/redeem/redeem_statement.h"
#include "platform/base/error.h"
#include "platform/orm/pool.h"

namespace redeem {

// A call as it arrives.
struct CallInput {
  std::string_view body;
  std::optional<std::string_view> idempotencyKey;  // the header, if sent
  std::string_view tokenName;
  std::string_view clientAddress;
};

struct Answer {
  Outcome outcome = Outcome::kFailed;
  std::optional<Redemption> redemption;    // kRedeemed, kReplayed, kAlreadyRedeemed
  std::string reason;                      // kInvalid: what is wrong with the call
  std::chrono::milliseconds retryAfter{0};  // kLimited
  base::Error error;                       // kFailed: why (for the log, not the caller)
  std::optional<uint32_t> userID;          // as far as the body named one
};

class Redeemer {
 public:
  // Both must outlive the Redeemer.
  Redeemer(orm::Pool& pool, AttemptLimiter& limiter) : pool_(pool), limiter_(limiter) {}

  Answer Redeem(const CallInput& in);

 private:
  // Runs the statement for `call`, again as described above.
  base::Result<Decision> Run(const Call& call);

  orm::Pool& pool_;
  AttemptLimiter& limiter_;
};

}  // namespace redeem
