// The body of a redemption call, read strictly: a JSON object with exactly two members, each
// once, "code" (a text) and "user_id" (a whole number from 0 to 4294967295); anything else is
// refused with the reason, in words a caller can act on:
//   body is not JSON: <the parser's reason>      body must be a JSON object
//   unknown member "x"                           member "code" given twice
//   missing member "user_id"                     code must be a text
//   user_id must be a whole number from 0 to 4294967295
// The code's own form (16 characters of the code alphabet) is checked apart (code_text.h), so
// that a call with a malformed code still names its player to the limiter.
//
// The Idempotency-Key header's form: 1 to 255 printable ASCII characters.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace redeem {

struct RedeemBody {
  std::string code;
  uint32_t userID = 0;
};

// The members read so far are kept in *partial even when the body is refused (the user id of
// a call refused for another member, for the limiter).
base::Result<RedeemBody> ParseRedeemBody(std::string_view body, std::optional<uint32_t>* partialUser = nullptr);

inline constexpr size_t kMaxIdempotencyKey = 255;
base::Error CheckIdempotencyKey(std::string_view key);

// SHA-256 of `body`, 64 lower-case hex digits.
std::string BodyHash(std::string_view body);

}  // namespace redeem
