// The %q formatter (base::Quote, base::QuoteRune) and the formatter around it (base::Sprintf)
// over hostile text. The input's first line is a format; the whole input is also quoted, and
// its first four bytes give a character to quote and the numbers handed to the format.
//
// Properties: a quoted text is one line of printable UTF-8 between double quotes that reads
// back, escape by escape, as the original bytes; a quoted character likewise between single
// quotes, as the character (U+FFFD for one that is not a character); any format with any
// arguments formats without a crash.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/base/format.h"
#include "platform/base/utf8.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a literal written by Quote / QuoteRune back into bytes; nothing when it is malformed.
std::optional<std::string> Unquote(const std::string& lit, char quote) {
  if (lit.size() < 2 || lit.front() != quote || lit.back() != quote) return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    const char c = lit[i];
    if (c == quote) return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i + 1 >= lit.size()) return std::nullopt;
    const char e = lit[i];
    int digits = 0;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default:
        if (e != quote) return std::nullopt;
        out += e;
    }
    if (digits == 0) continue;
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      if (++i + 1 >= lit.size() || HexDigit(lit[i]) < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(HexDigit(lit[i]));
    }
    if (digits == 2) {
      out += static_cast<char>(v);
    } else {
      base::AppendRune(out, v);
    }
  }
  return out;
}

// One line of printable UTF-8: every rune decodes, and none is a control character.
bool PrintableLine(const std::string& s) {
  for (size_t i = 0, size; i < s.size(); i += size) {
    const char32_t r = base::DecodeRune(std::string_view(s).substr(i), size);
    if (r == base::kRuneError && size == 1) return false;
    if (!base::IsPrintRune(r)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  const std::string quoted = base::Quote(text);
  FUZZ_CHECK(PrintableLine(quoted));
  const std::optional<std::string> back = Unquote(quoted, '"');
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == text);

  uint32_t word = 0;
  std::memcpy(&word, data, std::min<size_t>(size, sizeof word));
  const char32_t rune = word;
  const std::string quotedRune = base::QuoteRune(rune);
  FUZZ_CHECK(PrintableLine(quotedRune));
  const std::optional<std::string> runeBack = Unquote(quotedRune, '\'');
  FUZZ_CHECK(runeBack.has_value());
  std::string want;
  base::AppendRune(want, rune);
  FUZZ_CHECK(*runeBack == want);

  std::string_view rest;
  const std::string_view format = fuzz::FirstLine(text, &rest);
  const base::Error cause = base::Error::New(std::string(rest));
  const int64_t number = static_cast<int32_t>(word);
  const std::string formatted = base::Sprintf(format, rest, number, uint64_t{word}, static_cast<double>(number) / 7,
                                              rune, word % 2 == 0, cause, std::chrono::milliseconds(number));
  const base::Error wrapped = base::Errorf(format, cause, rest, number);
  FUZZ_CHECK(!wrapped.Cause() || wrapped.Cause() == cause);
  (void)formatted;
  return 0;
}
