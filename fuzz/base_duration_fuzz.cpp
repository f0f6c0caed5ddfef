// The duration parser (base::ParseDuration) over hostile text.
//
// Properties: a text parses or gives one of the parser's errors; a parsed duration written
// back (base::FormatDuration) parses to the same duration.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = base::ParseDuration(fuzz::Text(data, size));
  if (!d.ok()) {
    FUZZ_CHECK(d.error().Message().starts_with("time: "));
    return 0;
  }
  const std::string text = base::FormatDuration(*d);
  auto again = base::ParseDuration(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *d);
  return 0;
}
