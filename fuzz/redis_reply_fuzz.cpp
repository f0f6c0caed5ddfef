// The Redis reply reader (redis::ReplyReader) over hostile server bytes.
//
// Properties: the reader never crashes, hangs or reads past its input; the replies (and the
// error, if any) are the same whether the bytes arrive at once or in pieces of any size (the
// first byte picks the piece size); once it has failed it stays failed.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/redis/reply.h"

namespace {

// Everything the reader makes of `wire` fed `step` bytes at a time: the replies' kinds and
// sizes, then "error" when it failed.
std::string Outcome(std::string_view wire, size_t step) {
  redis::ReplyReader reader;
  std::string out;
  for (size_t at = 0; at < wire.size(); at += step) {
    reader.Feed(wire.substr(at, step));
    for (;;) {
      redis::Reply r;
      auto got = reader.Next(r);
      if (!got.ok()) {
        FUZZ_CHECK(!reader.Next(r).ok());
        return out + "error";
      }
      if (!*got) break;
      out += std::to_string(static_cast<int>(r.type)) + ":" + std::to_string(r.str.size()) + ":" +
             std::to_string(r.elements.size()) + " ";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 16;
  const std::string_view wire = fuzz::Text(data + 1, size - 1);
  FUZZ_CHECK(Outcome(wire, wire.size() + 1) == Outcome(wire, step));
  return 0;
}
