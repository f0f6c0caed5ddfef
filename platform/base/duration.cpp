/*
 * Converts between nanosecond counts and text such as "1h30m0s". Formatting fills a buffer from
 * its end towards its start, so the smallest unit is written first and the helpers pass the write
 * position along. Parsing reads number and unit pairs from the left and sums them as an unsigned
 * magnitude, applying the sign last.
 */
#include "platform/base/duration.h"

#include <cstdint>
#include <limits>

namespace base {

namespace {

// Writes the fraction of v / 10^prec (trailing zeros dropped) in front of `buf[w..]`.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Turns true at the first non-zero digit from the right, which drops trailing zeros but keeps
  // inner ones. For 1500000 with prec 6, five zeros are skipped, ".5" is written and v is left at
  // 1, giving "1.5ms".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

size_t PutText(char* buf, size_t w, std::string_view s) {
  w -= s.size();
  for (size_t i = 0; i < s.size(); ++i) buf[w + i] = s[i];
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Large enough for the longest result, "-2562047h47m16.854775808s", at 25 characters.
  char buf[40];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also handles the lowest int64_t, whose magnitude does not fit
  // in the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      w = PutText(buf, w, "ns");
    } else if (u < 1000000ULL) {
      prec = 3;
      w = PutText(buf, w, "\xC2\xB5s");
    } else {
      prec = 6;
      w = PutText(buf, w, "ms");
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    // FmtFrac has reduced u to whole seconds. For 5400 this writes 0 seconds, then 30 minutes,
    // then 1 hour: "1h30m0s".
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Errorf("time: invalid duration %s", Quote(orig)); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid();
  // The magnitude of the lowest int64_t, one more than the highest positive value; the sign
  // decides at the end whether it is allowed.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Up to this bound v * 10 + 9 stays within kMax. The loop still runs on after an overflow,
      // but the flag rejects the result.
      if (v > (kMax - 9) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    if (overflow) return invalid();
    const bool pre = i > 0;
    text.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      i = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Digits that no longer fit are consumed but ignored, losing precision rather than
        // failing; scale grows only with the digits kept.
        if (f <= (kMax - 9) / 10) {
          f = f * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > 0;
      text.remove_prefix(i);
    }
    // A lone "." has digits on neither side; "1." and ".5" each have one.
    if (!pre && !post) return invalid();
    // Unit.
    i = 0;
    while (i < text.size() && text[i] != '.' && !(text[i] >= '0' && text[i] <= '9')) ++i;
    // The unit runs up to the next digit or dot, which is how "1h30m" splits into two pairs.
    if (i == 0) return Errorf("time: missing unit in duration %s: add a unit, such as %ss", Quote(orig), orig);
    const std::string_view unitText = text.substr(0, i);
    text.remove_prefix(i);
    uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000000;
    } else if (unitText == "s") {
      unit = 1000000000ULL;
    } else if (unitText == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (unitText == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return Errorf("time: unknown unit %s in duration %s", Quote(unitText), Quote(orig));
    }
    // Dividing first detects an overflow that the multiplication would hide by wrapping.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so half an hour is added to the whole one.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Negating kMax - 1 and then subtracting 1 reaches the lowest value without converting kMax
  // itself to int64_t.
  if (neg) return Duration(-static_cast<int64_t>(total == kMax ? kMax - 1 : total) - (total == kMax ? 1 : 0));
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace base
