/*
 * Converts between UTF-8 bytes and code points and checks whole texts, holding no state between
 * calls. The decoder gathers the payload bits first and rejects bad values afterwards; the scanner
 * builds no code point and narrows the range of the second byte instead, which accepts the same
 * sequences. A caller walks a text by decoding at its front and dropping the reported size, which
 * is at least 1 for non-empty input, so the walk makes progress even over bad bytes.
 */
#include "platform/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace base {

char32_t DecodeRune(std::string_view s, size_t& size) {
  if (s.empty()) {
    size = 0;
    return kRuneError;
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  // Set before the checks, so the early error returns below consume one byte and decoding can
  // resume at the next.
  size = 1;
  if (b0 < 0x80) return b0;
  int n;
  char32_t r, min;
  // min is the smallest code point that needs n bytes: C0 80 yields r = 0, below 0x80, and is
  // refused at the end as overlong.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (s.size() < static_cast<size_t>(n)) return kRuneError;
  for (int i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kRuneError;
    // Each continuation byte adds six bits: for E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  size = n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Replacing before the length is chosen makes a bad value come out as the three bytes EF BF BD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

UTF8Scan ScanUTF8(std::string_view text, bool nulOK) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const e = begin + text.size();
  const auto* s = begin;
  // Subtracting kOnes turns a 0x00 byte into 0xFF, so its top bit, picked out by kHighs, reveals a
  // NUL. A block with a NUL or a non-ASCII byte goes through the byte-wise path below, which finds
  // the exact position.
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  auto at = [&](UTF8Scan::Stop stop) { return UTF8Scan{static_cast<size_t>(s - begin), stop}; };
  while (s < e) {
    if (e - s >= 8) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      // Eight ASCII bytes, none of them NUL.
      if ((w & kHighs) == 0 && ((w - kOnes) & ~w & kHighs) == 0) {
        s += 8;
        continue;
      }
    }
    const unsigned char c = *s;
    if (c < 0x80) {
      if (c == 0 && !nulOK) return at(UTF8Scan::kNul);
      ++s;
      continue;
    }
    // The length of the sequence and the range of its second byte.
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could start only overlong forms, F5 and above only values past U+10FFFF, and 80 to
    // BF are continuation bytes; as a first byte they all end in kBad.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong below
      if (c == 0xED) hi = 0x9F;  // surrogates above
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;  // overlong below
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return at(UTF8Scan::kBad);
    }
    for (size_t i = 1; i < n; ++i) {
      // s still points at the first byte here, so the reported size leaves out the partial
      // character. The bytes present are checked before the end is reached: a final E2 82 is kCut,
      // but E2 41 is kBad.
      if (s + i >= e) return at(UTF8Scan::kCut);
      const unsigned char t = s[i];
      if (i == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return at(UTF8Scan::kBad);
    }
    s += n;
  }
  return at(UTF8Scan::kEnd);
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;  // soft hyphen
  struct Range {
    char32_t lo, hi;
  };
  // Format characters, separators other than the ASCII space, surrogates, private use and
  // noncharacters.
  static constexpr Range kNotPrint[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  for (const auto& g : kNotPrint) {
    if (r >= g.lo && r <= g.hi) return false;
  }
  // The table lists exclusions, so a code point outside it counts as printable even when it is
  // unassigned.
  return r <= 0x10FFFF;
}

}  // namespace base
