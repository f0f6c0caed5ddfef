// CDK redemption codes: secure random codes and batches of unique codes.
//
// A code is a text over the 57-character alphabet below (digits and letters without the
// easily confused I, O, i, l and o), every character drawn independently and uniformly from
// the operating system's secure generator. Codes belong to their callers; nothing is kept
// between calls, and every function here is safe to call from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/base/result.h"

namespace service {

// The code alphabet: ten digits, A-Z without I and O, a-z without i, l and o.
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz";

// The exclusive upper bound of every draw (the alphabet's size, 57); set by the module's
// start-up step, only read afterwards.
extern int64_t charsetWithSymbolSize;
// The length of a CDK code.
inline constexpr int64_t cdkCodeLength = 16;
// The largest batch the back office asks for; buildUniqueCodes itself accepts any count.
inline constexpr int64_t maxBatchGenerateCount = 5000;

// A code of exactly `length` alphabet characters, or an empty code with the random source's
// error (characters drawn before the failure are discarded). `length` 0 or negative gives an
// empty code and no error without touching the source. A draw reads one random byte and keeps
// its low six bits, redrawing while the value is 57 or more (no modulo bias).
base::Result<std::string> generateSecureCode(int64_t length);

// A 16-character code; never fails. When the secure draw fails it derives the code from a
// random version-4 UUID: the first eight characters of the UUID's text, each written as two
// lower-case hexadecimal digits (so the code is made of decimal digits only). When the UUID
// source fails as well the process stops with a fatal error carrying that source's error.
std::string Generate16CharSecure();

using CodeSet = std::unordered_set<std::string>;
// Returns one code, or an error.
using CodeGenerator = std::function<base::Result<std::string>()>;
// Returns the candidates that are already taken (an empty set when none), or an error.
using CodeExistsFunc = std::function<base::Result<CodeSet>(const std::vector<std::string>& candidates)>;

// `count` distinct codes (none for 0 or negative), in acceptance order, or an empty list and
// the first error a callable returned. Draws batches of max(2 × missing, missing + 4) distinct
// candidates (repeats of accepted or batched codes are dropped without counting), asks
// `exists` once per batch, and accepts the candidates it does not report, in draw order,
// until `count` are accepted. A code reported as taken is not remembered. The builder has no
// limit of its own: a generator must eventually yield enough free codes or an error.
base::Result<std::vector<std::string>> buildUniqueCodes(int64_t count, const CodeGenerator& generator,
                                                        const CodeExistsFunc& exists);

// The module's start-up step: the alphabet size, then the sign-in stage days.
void Init();

// Test hooks: replace the secure byte source or the UUID source (nullptr restores the
// operating system's). Not for use while other threads draw codes.
using ByteSource = std::function<base::Error(uint8_t& out)>;
using UUIDSource = std::function<base::Result<std::array<uint8_t, 16>>()>;
void TEST_SetByteSource(ByteSource source);
void TEST_SetUUIDSource(UUIDSource source);

}  // namespace service
