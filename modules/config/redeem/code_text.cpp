/*
 * Tests a text against the code form with a 256-entry lookup table, so a character costs one index
 * instead of a search through the alphabet.
 */
#include "modules/config/redeem/code_text.h"

#include <algorithm>
#include <array>

#include "modules/config/service/cdk.h"

namespace redeem {
namespace {

// Filled at compile time. The index is cast to unsigned char because plain char may be signed, and
// a byte above 127 would then index below the array.
constexpr std::array<bool, 256> kInAlphabet = [] {
  std::array<bool, 256> in{};
  for (char c : service::kCodeAlphabet) in[static_cast<unsigned char>(c)] = true;
  return in;
}();

}  // namespace

bool IsCodeText(std::string_view text) {
  return static_cast<int64_t>(text.size()) == service::cdkCodeLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return kInAlphabet[static_cast<unsigned char>(c)]; });
}

}  // namespace redeem
