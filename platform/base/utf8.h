// Minimal UTF-8 helpers shared by the formatter and the checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at the start of `s`. Sets `size` to the bytes it spans; an invalid or
// truncated sequence decodes as kRuneError with size 1 (size 0 only for empty input).
char32_t DecodeRune(std::string_view s, size_t& size);
// Appends the UTF-8 form of `r` (kRuneError for a surrogate or a value above U+10FFFF).
void AppendRune(std::string& out, char32_t r);
// How far `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// and what ends the well-formed part: the end of `s`, a character `s` ends inside (its rest may
// follow in the next block of a stream), a byte that is no UTF-8, or a NUL unless `nulOK`.
// Eight ASCII bytes are passed at a time, so a check of a whole text costs little.
struct UTF8Scan {
  enum Stop { kEnd, kCut, kBad, kNul };
  size_t size;  // the bytes of whole, well-formed characters from the start
  Stop stop;
};
UTF8Scan ScanUTF8(std::string_view s, bool nulOK);
inline bool IsUTF8(std::string_view s) { return ScanUTF8(s, true).stop == UTF8Scan::kEnd; }

// True when `r` prints as a visible character or the ASCII space (letters, marks, numbers,
// punctuation, symbols); false for control, format, separator, surrogate and private-use
// code points.
bool IsPrintRune(char32_t r);

}  // namespace base
