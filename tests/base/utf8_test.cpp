// The UTF-8 scan that file readers and the JSON writer share: where well-formed text ends and
// why, also where the eight-bytes-at-a-time path meets a NUL or a sequence split by a block end.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/utf8.h"

namespace base {
namespace {

TEST(ScanUTF8Test, StopsWhereTheTextStopsBeingUTF8AndSaysWhy) {
  using S = UTF8Scan;
  struct Case {
    std::string name, text;
    bool nulOK;
    size_t size;
    S::Stop stop;
  };
  const std::string eight = "abcdefgh";
  const Case cases[] = {
      {"empty", "", false, 0, S::kEnd},
      {"ASCII, long", eight + eight + "xyz", false, 19, S::kEnd},
      {"every length of character", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", false, 10, S::kEnd},
      {"the largest code point", "\xF4\x8F\xBF\xBF", false, 4, S::kEnd},
      {"NUL in an eight-byte run", "abcd" + std::string(1, '\0') + "fghij", false, 4, S::kNul},
      {"NUL allowed", "abcd" + std::string(1, '\0') + "fghij", true, 10, S::kEnd},
      {"cut after the lead byte", eight + "\xE4", false, 8, S::kCut},
      {"cut inside", "ab\xF0\x9F\x98", false, 2, S::kCut},
      {"continuation alone", "ab\x80", false, 2, S::kBad},
      {"lead byte then ASCII", "\xE4" "a\xAD", false, 0, S::kBad},
      {"overlong two bytes", "\xC0\xAF", false, 0, S::kBad},
      {"overlong three bytes", "\xE0\x80\xAF", false, 0, S::kBad},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false, 0, S::kBad},
      {"surrogate", "x\xED\xB0\x80", false, 1, S::kBad},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, 0, S::kBad},
      {"not a lead byte", "\xF8\x88\x80\x80\x80", false, 0, S::kBad},
  };
  for (const Case& c : cases) {
    const UTF8Scan scan = ScanUTF8(c.text, c.nulOK);
    EXPECT_EQ(scan.size, c.size) << c.name;
    EXPECT_EQ(scan.stop, c.stop) << c.name;
    EXPECT_EQ(IsUTF8(c.text), c.stop == S::kEnd || c.stop == S::kNul) << c.name;  // a NUL is UTF-8
  }
}

}  // namespace
}  // namespace base
