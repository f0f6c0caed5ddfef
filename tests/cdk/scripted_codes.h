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

// The environment variable that hands the seed to config-cdk-scripted.
inline constexpr const char* kSeedVariable = "KWIL_TEST_CDK_SEED";

// The bytes of a seeded Mersenne twister, one per draw.
inline service::ByteSource ScriptedBytes(uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine](uint8_t& out) {
    out = static_cast<uint8_t>((*engine)());
    return base::Error();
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
