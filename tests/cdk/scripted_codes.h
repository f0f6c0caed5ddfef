// A scripted random source for CDK codes: the same seed gives the same codes in the same
// order, so a test can know beforehand which codes config-cdk will draw.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "modules/config/service/cdk.h"

namespace cdktest {

// The environment variables that hand the seed, and the bytes after which the source fails,
// to config-cdk-scripted.
inline constexpr const char* kSeedVariable = "KWIL_TEST_CDK_SEED";
inline constexpr const char* kFailAfterVariable = "KWIL_TEST_CDK_FAIL_AFTER";

// The bytes of a seeded Mersenne twister, one per draw.
inline service::ByteSource ScriptedBytes(uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine](uint8_t& out) {
    out = static_cast<uint8_t>((*engine)());
    return base::Error();
  };
}

// `source`, failing with an error of the random source once `bytes` bytes are drawn.
inline service::ByteSource FailingAfter(uint64_t bytes, service::ByteSource source) {
  auto drawn = std::make_shared<uint64_t>(0);
  return [bytes, drawn, source = std::move(source)](uint8_t& out) {
    if ((*drawn)++ >= bytes) return base::Error::New("getrandom: Function not implemented");
    return source(out);
  };
}

// The first `n` codes Generate16CharSecure yields with ScriptedBytes(seed).
inline std::vector<std::string> ScriptedCodes(uint64_t seed, size_t n) {
  service::TEST_SetByteSource(ScriptedBytes(seed));
  std::vector<std::string> codes;
  for (size_t i = 0; i < n; ++i) codes.push_back(service::Generate16CharSecure());
  service::TEST_SetByteSource(nullptr);
  return codes;
}

}  // namespace cdktest
