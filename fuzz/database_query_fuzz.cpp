// The query-string parser of a node's Extra (database::ParseQuery) over hostile text.
//
// Properties: an error, or pairs whose keys are not empty and hold no blank or dot (those
// become underscores); the pairs, written back with every byte escaped, parse to themselves.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/database/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pairs = database::ParseQuery(fuzz::Text(data, size));
  if (!pairs.ok()) {
    FUZZ_CHECK(pairs.error().Message().starts_with("invalid URL escape "));
    return 0;
  }
  std::string again;
  for (const auto& [key, value] : *pairs) {
    FUZZ_CHECK(!key.empty());
    FUZZ_CHECK(key.find_first_of(" .") == std::string::npos);
    if (!again.empty()) again += '&';
    for (const std::string* part : {&key, &value}) {
      for (unsigned char c : *part) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        again += '%';
        again += kHex[c >> 4];
        again += kHex[c & 0xF];
      }
      if (part == &key) again += '=';
    }
  }
  auto reread = database::ParseQuery(again);
  FUZZ_CHECK(reread.ok());
  FUZZ_CHECK(*reread == *pairs);
  return 0;
}
