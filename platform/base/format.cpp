/*
 * Scans a format text once from left to right, copying plain stretches and parsing each
 * placeholder into a Spec, which FormatOne dispatches on by verb. Numeric renderers settle sign
 * and zero fill themselves, so that Pad has only spaces to add at the end. Mistakes in a format
 * are reported inside the output as %! marks, not as failures. SprintfArgs and ErrorfArgs share
 * this scan; the latter also asks it for the error that %w consumed.
 */
#include "platform/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/base/duration.h"
#include "platform/base/utf8.h"

namespace base {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Appends one character, escaped where needed for a literal delimited by `quote`. Only that
// delimiter is escaped: a double quote inside a single-quoted literal stays as it is.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Must come before the printable test, because quotes and backslashes are printable too and
  // would be copied bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHexLower[(r >> 4) & 0xF];
    out += kHexLower[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kHexLower[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kHexLower[(r >> s) & 0xF];
  }
}

// One parsed placeholder. A width or precision of -1 means it was not given, which differs from an
// explicit 0: %.0f prints no decimals, while %f prints six.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Type names as they appear in the %! marks; a char or char32_t argument shows as int32.
std::string TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kInt: return "int";
    case FmtArg::Kind::kUint: return "uint";
    case FmtArg::Kind::kRune: return "int32";
    case FmtArg::Kind::kDouble: return "float64";
    case FmtArg::Kind::kText: return "string";
    case FmtArg::Kind::kError: return "error";
    case FmtArg::Kind::kDuration: return "duration";
  }
  return "?";
}

// The text form without any flags, used by %v, %s and %w, and inside the %! marks. The kind must
// be checked before reading, because the numeric accessors share one union.
std::string PlainText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kBool: return a.AsInt() ? "true" : "false";
    case FmtArg::Kind::kInt: return std::to_string(a.AsInt());
    case FmtArg::Kind::kUint: return std::to_string(a.AsUint());
    case FmtArg::Kind::kRune: {
      std::string s;
      AppendRune(s, static_cast<char32_t>(a.AsInt()));
      return s;
    }
    case FmtArg::Kind::kDouble: return FormatNumber(a.AsDouble());
    case FmtArg::Kind::kText:
    case FmtArg::Kind::kError: return std::string(a.AsText());
    case FmtArg::Kind::kDuration: return FormatDuration(Duration(a.AsInt()));
  }
  return {};
}

// Marks a verb that does not fit its argument: %d given the text x yields %!d(string=x).
std::string BadVerb(char verb, const FmtArg& a) {
  return std::string("%!") + verb + "(" + TypeName(a) + "=" + PlainText(a) + ")";
}

// Durations count as integers here, so %d prints their nanoseconds.
bool IsInteger(const FmtArg& a) {
  return a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint ||
         a.kind() == FmtArg::Kind::kRune || a.kind() == FmtArg::Kind::kDuration;
}

// Sign and magnitude of an integer argument.
void Magnitude(const FmtArg& a, bool& neg, uint64_t& mag) {
  if (a.kind() == FmtArg::Kind::kUint) {
    neg = false;
    mag = a.AsUint();
  } else {
    const int64_t v = a.AsInt();
    neg = v < 0;
    // Negates in unsigned arithmetic, because the lowest int64_t has no positive counterpart and
    // negating it as signed would overflow.
    mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  }
}

// Works on magnitude and sign separately, so a negative number in hexadecimal reads -ff and not as
// its two's complement bits.
std::string FormatInteger(const FmtArg& a, const Spec& sp, int base, bool upper) {
  bool neg;
  uint64_t mag;
  Magnitude(a, neg, mag);
  // Base 2 is the longest case with 64 digits, so the conversion always fits.
  char digits[72];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, mag, base);
  std::string body(digits, end);
  if (upper) {
    for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision is a minimum digit count that excludes the sign: %.4d of -7 gives -0007.
  if (sp.prec >= 0 && static_cast<int>(body.size()) < sp.prec) {
    body.insert(0, static_cast<size_t>(sp.prec) - body.size(), '0');
  }
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  if (sp.sharp && base == 16) sign += upper ? "0X" : "0x";
  // Zeros go between sign and digits, so the width must include the sign: %+06d of 42 has a
  // one-character sign and two digits, gets three zeros and becomes +00042. An explicit precision
  // or the minus flag turns this off.
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0) {
    const size_t want = static_cast<size_t>(sp.width);
    if (sign.size() + body.size() < want) body.insert(0, want - sign.size() - body.size(), '0');
  }
  return sign + body;
}

std::string FormatFixed(double v, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
  // A large value with a high precision can exceed the buffer; it is then written in exponent
  // notation, cut to the buffer size if still too long.
  if (ec != std::errc()) {
    std::snprintf(buf, sizeof buf, "%.*e", prec, v);
    return buf;
  }
  return std::string(buf, end);
}

std::string HexBytes(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size() * 2);
  const char* digits = upper ? "0123456789ABCDEF" : kHexLower;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// Counts characters, not bytes, so that padding lines up for non-ASCII text. An invalid byte
// counts as one character.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, sz; i < s.size(); i += sz) {
    DecodeRune(s.substr(i), sz);
    ++n;
  }
  return n;
}

// Fills with spaces up to the width, on the right with the minus flag and otherwise on the left.
// Text that is already wide enough is never cut.
std::string Pad(std::string s, const Spec& sp) {
  if (sp.width < 0) return s;
  const size_t runes = RuneCount(s);
  const size_t want = static_cast<size_t>(sp.width);
  if (runes >= want) return s;
  const bool numericZero = sp.zero && !sp.minus;
  if (sp.minus) {
    s.append(want - runes, ' ');
  } else if (!numericZero) {
    s.insert(0, want - runes, ' ');
  }
  return s;
}

// Renders one argument for one verb. Each case checks the argument's kind first, since reading the
// wrong union member would print a meaningless number.
std::string FormatOne(const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (sp.verb) {
    case 'v':
    case 's':
    case 'w': {
      std::string s = PlainText(a);
      // Precision limits text to that many characters. The cut falls after a whole decoded
      // character, so a multi-byte one is not split. Other kinds ignore precision here.
      if (sp.prec >= 0 && (a.kind() == K::kText || a.kind() == K::kError)) {
        size_t i = 0, n = 0, sz;
        while (i < s.size() && n < static_cast<size_t>(sp.prec)) {
          DecodeRune(std::string_view(s).substr(i), sz);
          i += sz;
          ++n;
        }
        s.resize(i);
      }
      // The plus flag with %v asks for the quoted form of a text.
      if (sp.verb == 'v' && sp.plus && a.kind() == K::kText) return Pad(Quote(s), sp);
      return Pad(std::move(s), sp);
    }
    case 'd':
      if (!IsInteger(a)) return BadVerb(sp.verb, a);
      return Pad(FormatInteger(a, sp, 10, false), sp);
    case 'x':
    case 'X':
      // Text and error messages are dumped byte by byte, so width applies to the hex digits, two
      // per byte.
      if (a.kind() == K::kText || a.kind() == K::kError) return Pad(HexBytes(a.AsText(), sp.verb == 'X'), sp);
      if (!IsInteger(a)) return BadVerb(sp.verb, a);
      return Pad(FormatInteger(a, sp, 16, sp.verb == 'X'), sp);
    case 'o':
      if (!IsInteger(a)) return BadVerb(sp.verb, a);
      return Pad(FormatInteger(a, sp, 8, false), sp);
    case 'b':
      if (!IsInteger(a)) return BadVerb(sp.verb, a);
      return Pad(FormatInteger(a, sp, 2, false), sp);
    case 'q':
      if (a.kind() == K::kText || a.kind() == K::kError) return Pad(Quote(a.AsText()), sp);
      if (a.kind() == K::kRune || a.kind() == K::kInt || a.kind() == K::kUint) {
        const uint64_t v = a.kind() == K::kUint ? a.AsUint() : static_cast<uint64_t>(a.AsInt());
        // A negative integer turns into a huge unsigned value in the cast above, so this single
        // upper bound replaces it as well as values beyond Unicode with U+FFFD.
        return Pad(QuoteRune(v > 0x10FFFF ? kRuneError : static_cast<char32_t>(v)), sp);
      }
      return BadVerb(sp.verb, a);
    case 'c':
      if (a.kind() == K::kRune || a.kind() == K::kInt || a.kind() == K::kUint) {
        std::string s;
        const uint64_t v = a.kind() == K::kUint ? a.AsUint() : static_cast<uint64_t>(a.AsInt());
        AppendRune(s, v > 0x10FFFF ? kRuneError : static_cast<char32_t>(v));
        return Pad(std::move(s), sp);
      }
      return BadVerb(sp.verb, a);
    case 't':
      if (a.kind() != K::kBool) return BadVerb(sp.verb, a);
      return Pad(PlainText(a), sp);
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      if (a.kind() != K::kDouble) return BadVerb(sp.verb, a);
      std::string s;
      // A plain %g uses the shortest round-trip form; with a precision it follows printf.
      if (sp.verb == 'g' && sp.prec < 0) {
        s = FormatNumber(a.AsDouble());
      } else {
        char buf[512];
        const std::string f = std::string("%.*") + sp.verb;
        std::snprintf(buf, sizeof buf, f.c_str(), sp.prec < 0 ? 6 : sp.prec, a.AsDouble());
        s = (sp.verb == 'f' || sp.verb == 'F') ? FormatFixed(a.AsDouble(), sp.prec < 0 ? 6 : sp.prec) : buf;
      }
      if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s.insert(0, "+");
      // Zeros are inserted after a leading sign: %08.2f of -1.5 starts as -1.50, gets three zeros
      // at position 1 and becomes -0001.50.
      if (sp.zero && !sp.minus && sp.width > 0 && static_cast<int>(s.size()) < sp.width) {
        const size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        s.insert(at, static_cast<size_t>(sp.width) - s.size(), '0');
      }
      return Pad(std::move(s), sp);
    }
    default:
      return BadVerb(sp.verb, a);
  }
}

// Shared scan behind both entry points. `wrapped` may be null when the caller has no use for a
// cause; otherwise it must point to a null pointer, which receives the address of the caller's own
// Error.
std::string Format(std::string_view format, const FmtArg* args, size_t count, const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and repeat. A zero is a flag only before the width starts: %010d
    // has the zero flag and width 10.
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '0') sp.zero = true;
      else if (c == ' ') sp.space = true;
      else if (c == '#') sp.sharp = true;
      else break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
      // Capping at every digit keeps the next multiplication within int, however long the number
      // is, and bounds the padding.
      if (sp.width > 10000) sp.width = 10000;
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot without digits means precision 0.
      sp.prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        sp.prec = sp.prec * 10 + (format[i] - '0');
        if (sp.prec > 10000) sp.prec = 10000;
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // A literal percent sign consumes no argument, even if flags or a width preceded it.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= count) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // Only the first %w given an error argument is recorded; later ones still print their message.
    if (sp.verb == 'w' && wrapped && !*wrapped && a.kind() == FmtArg::Kind::kError) *wrapped = a.AsError();
    out += FormatOne(sp, a);
  }
  // Leftover arguments are listed with their types: the format %d with 1 and 2 gives 1%!(EXTRA
  // int=2).
  if (argi < count) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < count; ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]) + "=" + PlainText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view format, const FmtArg* args, size_t count) {
  return Format(format, args, count, nullptr);
}

Error ErrorfArgs(std::string_view format, const FmtArg* args, size_t count) {
  const Error* wrapped = nullptr;
  std::string msg = Format(format, args, count, &wrapped);
  // An empty Error passed to %w prints as <nil> and leaves the new error without a cause.
  if (wrapped && *wrapped) return Error::Wrap(std::move(msg), *wrapped);
  return Error::New(std::move(msg));
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    size_t size;
    const char32_t r = DecodeRune(text.substr(i), size);
    // Both conditions are needed: the size tells an undecodable byte from a real replacement
    // character in the text.
    if (r == kRuneError && size == 1) {
      const auto b = static_cast<unsigned char>(text[i]);
      // A genuine U+FFFD is three bytes long; a lone byte here is invalid UTF-8.
      out += "\\x";
      out += kHexLower[b >> 4];
      out += kHexLower[b & 0xF];
    } else {
      AppendEscapedRune(out, r, '"');
    }
    i += size;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t rune) {
  // Surrogates and values beyond Unicode are not characters, so they are shown as U+FFFD.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, rune, '\'');
  out += '\'';
  return out;
}

std::string FormatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Handled apart to keep the sign of negative zero.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits, then fixed notation unless the exponent is extreme.
  char sci[64];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<size_t>(end - sci));
  const size_t epos = s.find('e');
  const int exp = std::stoi(std::string(s.substr(epos + 1)));
  // Decimal exponents from -4 to 20 use fixed notation: 0.0001 stays as it is, 0.00001 becomes
  // 1e-05 and 1e21 becomes 1e+21. This range also keeps the fixed text within its 64 bytes.
  if (exp < -4 || exp >= 21) {
    std::string out(s.substr(0, epos));
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  char fixed[64];
  auto [fend, fec] = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, fend);
}

}  // namespace base
