// TOML, through toml++; dates and times become text in their TOML spelling.

#include <algorithm>
#include <sstream>
#include <toml++/toml.h>
#include <vector>

#include "platform/base/format.h"
#include "platform/config/budget.h"
#include "platform/config/formats.h"

namespace conf::internal {
namespace {

Value FromToml(const toml::node& n, Budget& budget, int depth) {
  budget.Enter(depth);
  if (auto t = n.as_table()) {
    Value obj = Value::object();
    for (auto&& [k, v] : *t) obj[std::string(k.str())] = FromToml(v, budget, depth + 1);
    return obj;
  }
  if (auto a = n.as_array()) {
    Value arr = Value::array();
    for (auto&& v : *a) arr.push_back(FromToml(v, budget, depth + 1));
    return arr;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  // Dates, times and date-times become text in their TOML spelling.
  std::ostringstream os;
  if (auto d = n.as_date()) os << d->get();
  else if (auto tm = n.as_time()) os << tm->get();
  else if (auto dt = n.as_date_time()) os << dt->get();
  return os.str();
}

// The index of the quote that closes the string opening at text[at] (a quote), or the end.
// Triple quotes open multi-line strings; only basic strings (") know backslash escapes.
size_t StringEnd(std::string_view text, size_t at) {
  const char q = text[at];
  const bool triple = text.substr(at, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''");
  size_t i = at + (triple ? 3 : 1);
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && q == '"') {
      ++i;
    } else if (c == q && (!triple || text.substr(i, 3) == text.substr(at, 3))) {
      return triple ? i + 2 : i;
    } else if (c == '\n' && !triple) {
      return i - 1;  // unterminated: let the parser report it; the line feed is read again
    }
  }
  return text.size();
}

int LineOf(std::string_view text, size_t at) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(std::min(at, text.size())), '\n'));
}

// toml++ recurses once per part of a dotted key or table header before any limit of ours
// applies (and again when it destroys its tree): a key of tens of thousands of parts ends the
// process. It also builds its whole tree before we see it. So the text is checked first: the
// parts of every key and header, the nesting of arrays and inline tables, and an upper bound
// of the values (every value follows "=", ",", "[" or "{" outside strings and comments).
void CheckShape(std::string_view text) {
  std::vector<char> nest;  // '[' arrays and '{' inline tables opened in values
  bool lineStart = true, inKey = false, inHeader = false;
  int parts = 0;
  size_t values = 1;
  auto part = [&](size_t at) {
    if (++parts > kMaxDepth) {
      throw ParseFailure{base::Sprintf("line %d: nesting deeper than %d levels", LineOf(text, at), kMaxDepth), true};
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (lineStart) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      lineStart = false;
      parts = 0;
      if (c == '[') {
        inHeader = true;
        ++values;
        part(i);
        continue;
      }
      inKey = true;
      part(i);
    }
    if (c == '"' || c == '\'') {
      i = StringEnd(text, i);
      continue;
    }
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      inKey = inHeader = false;
      lineStart = nest.empty();
    } else if (inHeader) {
      if (c == '.') part(i);
      else if (c == ']') inHeader = false;
    } else if (inKey) {
      if (c == '.') {
        part(i);
      } else if (c == '=') {
        inKey = false;
        ++values;
      } else if (c == '}' && !nest.empty()) {
        inKey = false;
        nest.pop_back();
      }
    } else if (c == '[' || c == '{') {
      nest.push_back(c);
      if (nest.size() > static_cast<size_t>(kMaxDepth)) {
        throw ParseFailure{base::Sprintf("line %d: nesting deeper than %d levels", LineOf(text, i), kMaxDepth), true};
      }
      ++values;
      if (c == '{') {
        inKey = true;
        parts = 0;
        part(i);
      }
    } else if ((c == ']' || c == '}') && !nest.empty()) {
      nest.pop_back();
    } else if (c == ',') {
      ++values;
      if (!nest.empty() && nest.back() == '{') {
        inKey = true;
        parts = 0;
        part(i);
      }
    }
  }
  Budget::CheckValues(values);
}

}  // namespace

Value ParseToml(std::string_view text) {
  CheckShape(text);
  try {
    toml::table t = toml::parse(text);
    Budget budget;
    return FromToml(t, budget, 0);
  } catch (const toml::parse_error& e) {
    throw ParseFailure{base::Sprintf("line %d: %s", e.source().begin.line, std::string(e.description()))};
  }
}

}  // namespace conf::internal
