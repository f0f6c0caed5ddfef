// YAML, through yaml-cpp; plain scalars typed by the core schema.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/base/format.h"
#include "platform/config/budget.h"
#include "platform/config/formats.h"

namespace conf::internal {
namespace {

// The explicit text tag (!!str).
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// A plain scalar typed by the YAML core schema; quoted scalars and scalars tagged !!str stay
// text.
Value YamlScalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!" || n.Tag() == kStrTag) return s;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v = s;
  bool neg = !v.empty() && v[0] == '-';
  std::string_view digits = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? v.substr(1) : v;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
  }
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [base](char c) {
        return base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c));
      })) {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!neg) return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? Value(static_cast<int64_t>(u)) : Value(u);
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return static_cast<int64_t>(0 - u);
    }
    return s;
  }
  std::string low = Lower(digits);
  if (low == ".inf") return neg ? -INFINITY : INFINITY;
  if (low == ".nan" && digits.size() == v.size()) return NAN;
  // A float: digits with a point or an exponent, nothing else.
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      }) && digits.find_first_of("0123456789") != std::string_view::npos) {
    double d = 0;
    auto [p, ec] = std::from_chars(v.data() + (v[0] == '+' ? 1 : 0), v.data() + v.size(), d);
    if (ec == std::errc() && p == v.data() + v.size()) return d;
  }
  return s;
}

Value FromYaml(const YAML::Node& n, Budget& budget, int depth) {
  budget.Enter(depth);
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Value obj = Value::object();
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (!it->first.IsScalar()) {
          throw ParseFailure{base::Sprintf("line %d: a key that is not a scalar", it->first.Mark().line + 1)};
        }
        obj[it->first.Scalar()] = FromYaml(it->second, budget, depth + 1);
      }
      return obj;
    }
    case YAML::NodeType::Sequence: {
      Value arr = Value::array();
      for (auto it = n.begin(); it != n.end(); ++it) arr.push_back(FromYaml(*it, budget, depth + 1));
      return arr;
    }
    case YAML::NodeType::Scalar:
      return YamlScalar(n);
    default:
      return nullptr;
  }
}

// yaml-cpp builds a tree of its own before we see any of it, at a few hundred bytes a node,
// and nodes are cheap to write ("- 1" or ",1"). So the nodes are bounded before it runs: every
// node begins at the start of a line, after "- ", "? " or ":", or after "[", "{" or ",", so
// counting those gives an upper bound (quoted text is counted too, which only overestimates).
size_t NodeBound(std::string_view text) {
  size_t n = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '\n':
      case ',':
      case '[':
      case '{':
      case ':':
        ++n;
        break;
      case '-':
      case '?':
        if (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t' || text[i + 1] == '\n' ||
            text[i + 1] == '\r') {
          ++n;
        }
        break;
      default:
        break;
    }
  }
  return n;
}

}  // namespace

Value ParseYaml(std::string_view text) {
  Budget::CheckValues(NodeBound(text));
  try {
    // One document only: yaml-cpp ends a document silently at a line it cannot continue
    // ("- a" then "b: c"), which would drop the rest of the file without a word.
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    if (docs.size() > 1) {
      throw ParseFailure{base::Sprintf("line %d: a second document or a line that does not fit the first",
                                       docs[1].Mark().line + 1)};
    }
    if (docs.empty()) return Value::object();
    Budget budget;
    Value v = FromYaml(docs[0], budget, 0);
    // An empty document is an empty configuration.
    return v.is_null() ? Value::object() : v;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) throw ParseFailure{e.msg};
    throw ParseFailure{base::Sprintf("line %d: %s", e.mark.line + 1, e.msg)};
  }
}

}  // namespace conf::internal
