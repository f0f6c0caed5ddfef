// The boss-hook tool's context reader over hostile JSON: the text is parsed as the tool parses
// a CONTEXT file, read into a BossHookActionContext (model::BossHookActionContextFromJSON) and
// written back (model::WriteJSON).
//
// Properties: a context or an error naming the member at fault, never a crash; every member
// the reader takes holds exactly the input's value (a number rounded to a float for
// "offensive", never turned into an infinity), so nothing out of a field's range slips
// through; what WriteJSON writes is JSON that reads back into the same context.
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "modules/config/model/boss_hook_context.h"

namespace {

using nlohmann::json;

// An integer's sign and magnitude, whatever JSON type holds it.
bool SameInteger(const json& in, const json& got) {
  auto split = [](const json& v, bool* neg, uint64_t* mag) {
    if (v.is_number_unsigned()) {
      *neg = false;
      *mag = v.get<uint64_t>();
    } else {
      const int64_t i = v.get<int64_t>();
      *neg = i < 0;
      *mag = *neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    }
  };
  bool n1, n2;
  uint64_t m1, m2;
  split(in, &n1, &m1);
  split(got, &n2, &m2);
  return n1 == n2 && m1 == m2;
}

// True when the record's JSON form `got` holds what `in` gave for each member `in` has.
bool Holds(const json& in, const json& got) {
  if (got.is_object()) {
    if (in.is_null()) return false;  // an absent reference would be null in `got`
    for (const auto& [key, value] : got.items()) {
      if (in.contains(key) && !Holds(in[key], value)) return false;
    }
    return true;
  }
  if (got.is_array()) {
    if (!in.is_array() || in.size() != got.size()) return in.is_null() && got.empty();
    for (size_t i = 0; i < got.size(); ++i) {
      if (!Holds(in[i], got[i])) return false;
    }
    return true;
  }
  if (got.is_number_float()) {
    const double want = in.get<double>();
    if (!(std::fabs(want) <= std::numeric_limits<float>::max())) return false;
    return got.get<double>() == static_cast<double>(static_cast<float>(want));
  }
  if (got.is_number()) return in.is_number_integer() && SameInteger(in, got);
  return in == got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const json in = json::parse(data, data + size, nullptr, false);
  if (in.is_discarded()) return 0;
  auto ctx = model::BossHookActionContextFromJSON(in);
  if (!ctx.ok()) {
    FUZZ_CHECK(!ctx.error().Message().empty());
    return 0;
  }
  const json got = *ctx;
  FUZZ_CHECK(Holds(in, got));

  std::ostringstream written;
  std::vector<std::string> unrepresentable;
  model::WriteJSON(written, *ctx, 2, 0, &unrepresentable);
  FUZZ_CHECK(unrepresentable.empty());
  const json reread = json::parse(written.str(), nullptr, false);
  FUZZ_CHECK(!reread.is_discarded());
  FUZZ_CHECK(reread == got);
  auto again = model::BossHookActionContextFromJSON(reread);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(json(*again) == got);
  return 0;
}
