#include "modules/config/redeem/outcome.h"

namespace redeem {
namespace {

// Guesses (an unknown code, a malformed call) are what the limiter counts; the other refusals
// concern a real code and cannot be used to search for one.
constexpr OutcomeInfo kOutcomes[] = {
    {Outcome::kRedeemed, 200, "", "redeemed", false},
    {Outcome::kReplayed, 200, "", "replayed", false},
    {Outcome::kAlreadyRedeemed, 409, "already redeemed", "already_redeemed", false},
    {Outcome::kUnknownCode, 404, "unknown code", "unknown_code", true},
    {Outcome::kExpired, 410, "expired", "expired", false},
    {Outcome::kBoundToOther, 403, "bound to another user", "bound_to_another_user", false},
    {Outcome::kUsedUp, 410, "used up", "used_up", false},
    {Outcome::kKeyReused, 422, "idempotency key reused with another body", "key_reused", false},
    {Outcome::kInvalid, 400, "invalid request", "invalid", true},
    {Outcome::kLimited, 429, "too many failed attempts", "limited", false},
    {Outcome::kFailed, 503, "redemption unavailable", "failed", false},
};

}  // namespace

std::span<const OutcomeInfo> Outcomes() { return kOutcomes; }

const OutcomeInfo& InfoOf(Outcome outcome) { return kOutcomes[static_cast<size_t>(outcome)]; }

}  // namespace redeem
