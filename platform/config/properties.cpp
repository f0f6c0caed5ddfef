// Properties: key=value or key: value lines, read by hand.

#include <sstream>

#include "platform/base/format.h"
#include "platform/base/utf8.h"
#include "platform/config/budget.h"
#include "platform/config/formats.h"

namespace conf::internal {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hexadecimal digits at s[at], or -1.
int32_t CodeUnit(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const int d = HexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Backslash escapes: \t \n \r \f, \uXXXX (UTF-16 code units, a surrogate pair making one
// character; a lone surrogate becomes U+FFFD), and any other character standing for itself.
std::string UnescapeProperty(std::string_view s, int line) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        int32_t unit = CodeUnit(s, i + 1);
        if (unit < 0) throw ParseFailure{base::Sprintf("line %d: malformed \\uXXXX escape", line)};
        i += 4;
        char32_t rune = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          const int32_t low = CodeUnit(s, i + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            rune = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            i += 6;
          }
        }
        base::AppendRune(out, rune);  // a lone surrogate appends U+FFFD
        break;
      }
      default: out += c;
    }
  }
  return out;
}

// Index of the first unescaped '=' or ':'.
size_t PropertySeparator(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') ++i;
    else if (line[i] == '=' || line[i] == ':') return i;
  }
  return std::string_view::npos;
}

}  // namespace

Value ParseProperties(std::string_view text) {
  Budget budget;
  budget.Enter(0);
  Value root = Value::object();
  std::istringstream in{std::string(text)};
  std::string raw;
  int line_no = 0;
  while (std::getline(in, raw)) {
    ++line_no;
    int first_line = line_no;
    std::string logical(Trim(raw));
    if (logical.empty() || logical[0] == '#' || logical[0] == '!') continue;
    // A line ending in an odd number of backslashes continues on the next.
    auto continues = [](const std::string& s) {
      size_t n = 0;
      while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
      return n % 2 == 1;
    };
    while (continues(logical) && std::getline(in, raw)) {
      ++line_no;
      logical.pop_back();
      logical += Trim(raw);
    }
    size_t sep = PropertySeparator(logical);
    if (sep == std::string::npos) throw ParseFailure{base::Sprintf("line %d: expected key=value", first_line)};
    std::string key = UnescapeProperty(Trim(std::string_view(logical).substr(0, sep)), first_line);
    std::string value = UnescapeProperty(Trim(std::string_view(logical).substr(sep + 1)), first_line);
    if (key.empty()) throw ParseFailure{base::Sprintf("line %d: empty key", first_line)};
    // A dotted key builds nested sections.
    SetDotted(root, 0, key, std::move(value), first_line, budget);
  }
  return root;
}

}  // namespace conf::internal
