/*
 * Takes one call through parsing, the limiter, the form checks and the statement, and fills an
 * Answer on the way. Redeem makes the decisions about the call itself, while Run deals with lost
 * connections and races, so Redeem sees either a final outcome or an error.
 */
#include "modules/config/redeem/redeemer.h"

#include "modules/config/redeem/code_text.h"
#include "modules/config/redeem/redeem_body.h"

namespace redeem {
namespace {

// Two runs meet a concurrent redemption at most once in practice (the second sees the first's
// ledger row); the bound is for safety.
constexpr int kMaxRuns = 4;

}  // namespace

base::Result<Decision> Redeemer::Run(const Call& call) {
  const orm::Params params = RedeemParams(call);
  bool reconnected = false;
  for (int run = 0; run < kMaxRuns; ++run) {
    auto lease = pool_.Acquire();
    if (!lease.ok()) return lease.error();
    auto rows = (*lease)->Rows(RedeemQuery(), params);
    if (!rows.ok()) {
      // A connection may break after the statement was committed. The second run then finds the
      // ledger row and answers kReplayed with a key or kAlreadyRedeemed without one. A second loss
      // is returned as an error.
      if (!reconnected && rows.error().Is(orm::ErrConnectionLost())) {
        reconnected = true;
        continue;
      }
      return rows.error();
    }
    auto decision = ReadDecision(*rows);
    // Only a raced decision goes round again; an answer that cannot be read is returned at once.
    if (!decision.ok() || decision->kind == Decision::Kind::kOutcome) return decision;
  }
  return base::Error::New("redeem: the call kept meeting concurrent redemptions of the same player");
}

Answer Redeemer::Redeem(const CallInput& in) {
  Answer out;
  auto body = ParseRedeemBody(in.body, &out.userID);
  // Asked before a bad body is reported, so a limited caller gets kLimited and is not charged
  // again. The parse comes first because it supplies the user id.
  if (auto wait = limiter_.Refusal(out.userID, in.clientAddress)) {
    out.outcome = Outcome::kLimited;
    out.retryAfter = *wait;
    return out;
  }
  auto invalid = [&](std::string reason) {
    limiter_.Failed(out.userID, in.clientAddress);
    out.outcome = Outcome::kInvalid;
    out.reason = std::move(reason);
    return out;
  };
  if (!body.ok()) return invalid(body.error().Message());
  if (in.idempotencyKey) {
    if (base::Error err = CheckIdempotencyKey(*in.idempotencyKey)) return invalid(err.Message());
  }
  if (!IsCodeText(body->code)) return invalid("code must be 16 characters of the code alphabet");

  Call call{body->code, body->userID, std::string(in.tokenName), std::string(in.clientAddress), std::nullopt, ""};
  if (in.idempotencyKey) {
    call.idempotencyKey = std::string(*in.idempotencyKey);
    call.bodyHash = BodyHash(in.body);
  }
  auto decision = Run(call);
  if (!decision.ok()) {
    out.outcome = Outcome::kFailed;
    out.error = decision.error();
    return out;
  }
  out.outcome = decision->outcome;
  out.redemption = std::move(decision->redemption);
  // Of the outcomes the statement can give, only kUnknownCode is flagged; kInvalid was charged
  // above.
  if (InfoOf(out.outcome).failedAttempt) limiter_.Failed(out.userID, in.clientAddress);
  return out;
}

}  // namespace redeem
