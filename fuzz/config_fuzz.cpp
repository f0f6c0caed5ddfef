// The configuration reader over hostile text: conf::Parse in the format KWIL_FUZZ_FORMAT names
// (built once per format; "" detects the format from the content), then lookups and
// conversions over whatever tree it gives.
//
// Properties: a parse never throws and ends in a section or a list, or in an error; the tree
// keeps to the reader's limits (nesting, number of values); every key found walking the tree
// is found again by Lookup; conversions to text and flag never throw.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "platform/config/budget.h"
#include "platform/config/config.h"

namespace {

// Walks the tree: counts its values, bounds its depth, converts each value, and looks each
// value of the first levels up again by its dotted key (`path`; nullptr when no dotted key
// names it: an empty key, or one holding a dot).
void Walk(const conf::Value& root, const conf::Value& v, const std::string* path, int depth, size_t& values) {
  ++values;
  FUZZ_CHECK(depth <= conf::internal::kMaxDepth);
  FUZZ_CHECK(values <= conf::internal::kMaxValues);
  (void)conf::ToText(v);
  (void)conf::ToBool(v);
  (void)conf::IsEmpty(&v);
  if (path != nullptr && depth <= 6) FUZZ_CHECK(conf::Lookup(root, *path) == &v);
  const bool named = path != nullptr && depth < 6;
  if (v.is_object()) {
    for (const auto& [key, child] : v.items()) {
      const bool nameable = named && !key.empty() && key.find('.') == std::string::npos;
      const std::string sub = nameable ? (path->empty() ? key : *path + "." + key) : "";
      Walk(root, child, nameable ? &sub : nullptr, depth + 1, values);
    }
  } else if (v.is_array()) {
    size_t i = 0;
    for (const conf::Value& child : v) {
      const std::string sub = named ? (path->empty() ? "" : *path + ".") + std::to_string(i) : "";
      Walk(root, child, named ? &sub : nullptr, depth + 1, values);
      ++i;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<conf::Value> parsed = conf::Parse(fuzz::Text(data, size), KWIL_FUZZ_FORMAT);
  if (!parsed.ok()) {
    FUZZ_CHECK(!parsed.error().Message().empty());
    return 0;
  }
  const conf::Value& root = *parsed;
  FUZZ_CHECK(root.is_object() || root.is_array());
  size_t values = 0;
  const std::string top;
  Walk(root, root, &top, 0, values);
  (void)conf::Lookup(root, "database.default.0.link");
  return 0;
}
