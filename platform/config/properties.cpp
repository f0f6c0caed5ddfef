// Properties: key=value or key: value lines, read by hand.

#include <sstream>

#include "platform/base/format.h"
#include "platform/config/budget.h"
#include "platform/config/formats.h"

namespace conf::internal {
namespace {

std::string UnescapeProperty(std::string_view s) {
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
    std::string key = UnescapeProperty(Trim(std::string_view(logical).substr(0, sep)));
    std::string value = UnescapeProperty(Trim(std::string_view(logical).substr(sep + 1)));
    if (key.empty()) throw ParseFailure{base::Sprintf("line %d: empty key", first_line)};
    // A dotted key builds nested sections.
    Value* node = &root;
    size_t start = 0;
    int depth = 0;
    while (true) {
      size_t dot = key.find('.', start);
      std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (part.empty()) throw ParseFailure{base::Sprintf("line %d: empty part in key %q", first_line, key)};
      if (++depth > kMaxDepth) throw ParseFailure{base::Sprintf("line %d: key nested too deeply", first_line)};
      if (dot == std::string::npos) {
        if (node->contains(part) && (*node)[part].is_object()) {
          throw ParseFailure{base::Sprintf("line %d: key %q is also a section", first_line, key)};
        }
        (*node)[part] = value;
        break;
      }
      Value& child = (*node)[part];
      if (child.is_null()) child = Value::object();
      if (!child.is_object()) {
        throw ParseFailure{base::Sprintf("line %d: key %q extends a value", first_line, key)};
      }
      node = &child;
      start = dot + 1;
    }
  }
  return root;
}

}  // namespace conf::internal
