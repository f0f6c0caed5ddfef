// The one statement that redeems a code: checks the code, takes one from its count and writes
// the ledger row, all or nothing, in a single round trip (it is its own transaction).
//
// How it stays exact without the application reading first or holding a lock across round
// trips:
//   - The code's row is read from the statement's snapshot; when that says the call may
//     succeed, the row is locked (FOR NO KEY UPDATE) and read again as it stands now, so a
//     call that waited behind others decides on the count they left.
//   - The ledger row is inserted only when the locked row still allows it, with ON CONFLICT DO
//     NOTHING on both unique keys (code and player; token and Idempotency-Key), and the count
//     is lowered only for a row that was inserted, and only while above 0. Holding the lock,
//     nothing can change the count between the two, so both happen or neither.
//   - A count below 0 means unlimited: nothing is taken. 0 is used up.
//   - A conflict with a ledger row committed after the snapshot was taken (the same player
//     redeeming twice at once) inserts nothing and comes back kRaced: running the statement
//     again sees that row and gives the first redemption's answer.
//
// Parameters, all texts: $1 code, $2 user id, $3 token name, $4 client address, $5
// Idempotency-Key ('' for none), $6 SHA-256 of the body in hex ('' without a key).
//
// Thread-safety: pure functions over values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "modules/config/redeem/outcome.h"
#include "platform/base/result.h"
#include "platform/orm/db.h"

namespace redeem {

// One call, checked already (code text, user id range, key form).
struct Call {
  std::string code;
  uint32_t userID = 0;
  std::string tokenName;
  std::string clientAddress;
  std::optional<std::string> idempotencyKey;
  std::string bodyHash;  // SHA-256 of the body, hex; used with a key
};

// A redemption as the ledger holds it: the answer to the call that made it and to repeats.
struct Redemption {
  int64_t id = 0;
  std::chrono::system_clock::time_point at;
  std::string code;
  uint32_t userID = 0;
  uint32_t type = 0;                 // the CDK type
  std::string itemRewardIds = "[]";  // JSON arrays as stored
  std::string elfRewardIds = "[]";
  uint32_t titleRewardIds = 0;
};

// What the statement decided: one of kRedeemed, kReplayed, kAlreadyRedeemed (with the
// redemption), kUnknownCode, kExpired, kBoundToOther, kUsedUp, kKeyReused, or kRaced.
struct Decision {
  enum class Kind { kOutcome, kRaced };
  Kind kind = Kind::kOutcome;
  Outcome outcome = Outcome::kFailed;
  std::optional<Redemption> redemption;
};

// The statement (prepared, named "cdk.redeem").
const orm::Query& RedeemQuery();
orm::Params RedeemParams(const Call& call);

// Reads the statement's one row. Errors: a row of another shape (a table that is not what this
// program expects).
base::Result<Decision> ReadDecision(const std::vector<orm::Row>& rows);

}  // namespace redeem
