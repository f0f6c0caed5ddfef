// Access tokens as texts: made, hashed and checked without a database.
//
// A token is "cfg_" and 43 characters of base64url: 32 bytes (256 bits) from OpenSSL's
// generator, so that guessing one is hopeless and a plain SHA-256 is a fit way to store it
// (no salt or slow hash needed: there is no dictionary to try). The prefix lets secret
// scanners and people tell a token when they see one.
//
// Pure functions (NewTokenText reads the generator); thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace configapi {

inline constexpr std::string_view kTokenPrefix = "cfg_";
inline constexpr size_t kTokenChars = 47;  // the prefix and 43 characters

using TokenDigest = std::array<uint8_t, 32>;

// A new token. An error when the generator fails (nothing is made then).
base::Result<std::string> NewTokenText();

// SHA-256 of `token`'s bytes.
TokenDigest HashToken(std::string_view token);
// 64 lower-case hex digits, and back (nothing when `hex` is not 64 hex digits).
std::string DigestHex(const TokenDigest& digest);
bool ParseDigestHex(std::string_view hex, TokenDigest* out);

// True when the two digests are equal, in time that does not depend on where they differ.
bool SameDigest(const TokenDigest& a, const TokenDigest& b);

// An error unless `name` is a token name: 1 to 64 characters of letters, digits, '.', '_'
// and '-', starting with a letter or digit.
base::Error CheckTokenName(std::string_view name);

}  // namespace configapi
