// YAML, through yaml-cpp's event parser; plain scalars typed by the core schema.

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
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
Value YamlScalar(const std::string& tag, const std::string& s) {
  if (tag == "!" || tag == kStrTag) return s;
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

// yaml-cpp's scanner may hold every token of a flow collection before it hands out the first
// event (the collection could turn out to be a mapping key), at a hundred bytes and more a
// token, and tokens are cheap to write (",1"). So the nodes are bounded before it runs: every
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

// The number of values in `v` and the depth below it.
void Measure(const Value& v, size_t& values, int& depth, int level = 0) {
  ++values;
  depth = std::max(depth, level);
  if (v.is_structured() && level < kMaxDepth) {
    for (const Value& child : v) Measure(child, values, depth, level + 1);
  }
}

// Builds the tree from yaml-cpp's events, counting values and bounding the depth as it goes,
// and expanding aliases as copies that count in full (so an alias bomb is stopped at the
// limit). yaml-cpp's own node tree, at a few hundred bytes a node, is never built.
class Builder : public YAML::EventHandler {
 public:
  Value Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (KeyPosition()) throw ParseFailure{base::Sprintf("line %d: a key that is not a scalar", mark.line + 1)};
    Remember(anchor, *Place(nullptr, mark), 1, 0);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw ParseFailure{base::Sprintf("line %d: an alias to a node that is not complete yet", mark.line + 1)};
    }
    const Anchored& a = it->second;
    if (KeyPosition()) {
      if (!a.text) throw ParseFailure{base::Sprintf("line %d: a key that is not a scalar", mark.line + 1)};
      open_.back().key = *a.text;
      open_.back().haveKey = true;
      return;
    }
    budget_.CheckDepth(static_cast<int>(open_.size()) + a.depth);
    budget_.Count(a.values);
    Place(a.value, mark, /*counted=*/true);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (KeyPosition()) {
      open_.back().key = value;  // keys are matched by their text, untyped
      open_.back().haveKey = true;
      if (anchor != YAML::NullAnchor) anchors_[anchor] = {YamlScalar(tag, value), 1, 0, value};
      return;
    }
    Remember(anchor, *Place(YamlScalar(tag, value), mark), 1, 0, value);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Value::array(), mark, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Value::object(), mark, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Container {
    Value* node;
    YAML::anchor_t anchor;
    std::string key;      // maps: the key waiting for its value
    bool haveKey = false;
  };
  struct Anchored {
    Value value;
    size_t values;
    int depth;
    std::optional<std::string> text;  // a scalar's text, for use as a key
  };

  bool KeyPosition() const { return !open_.empty() && open_.back().node->is_object() && !open_.back().haveKey; }

  // Places `v` in the open container (or as the root); returns where it went.
  Value* Place(Value v, const YAML::Mark& mark, bool counted = false) {
    if (KeyPosition()) throw ParseFailure{base::Sprintf("line %d: a key that is not a scalar", mark.line + 1)};
    if (!counted) budget_.Enter(static_cast<int>(open_.size()));
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Container& parent = open_.back();
    if (parent.node->is_array()) {
      parent.node->push_back(std::move(v));
      return &parent.node->back();
    }
    parent.haveKey = false;
    Value& slot = (*parent.node)[parent.key];  // a repeated key: the later value wins
    slot = std::move(v);
    return &slot;
  }

  void Open(Value container, const YAML::Mark& mark, YAML::anchor_t anchor) {
    Value* node = Place(std::move(container), mark);
    open_.push_back({node, anchor});
  }

  void Close() {
    Container c = std::move(open_.back());
    open_.pop_back();
    if (c.anchor != YAML::NullAnchor) {
      size_t values = 0;
      int depth = 0;
      Measure(*c.node, values, depth);
      Remember(c.anchor, *c.node, values, depth);
    }
  }

  void Remember(YAML::anchor_t anchor, const Value& v, size_t values, int depth,
                std::optional<std::string> text = std::nullopt) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {v, values, depth, std::move(text)};
  }

  Budget budget_;
  Value root_;
  std::vector<Container> open_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
};

// Ends the reading of a document at its start: only whether there is one matters.
struct SecondDocument {
  int line;
};
class DocumentProbe : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override { throw SecondDocument{mark.line + 1}; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

Value ParseYaml(std::string_view text) {
  Budget::CheckValues(NodeBound(text));
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder;
    if (!parser.HandleNextDocument(builder)) return Value::object();
    // One document only: yaml-cpp ends a document silently at a line it cannot continue
    // ("- a" then "b: c"), which would drop the rest of the file without a word. (Reading all
    // documents is no way to find out: on a stray "," yaml-cpp yields empty ones for ever.)
    DocumentProbe probe;
    try {
      parser.HandleNextDocument(probe);
    } catch (const SecondDocument& second) {
      throw ParseFailure{
          base::Sprintf("line %d: a second document or a line that does not fit the first", second.line)};
    }
    Value v = builder.Take();
    // An empty document is an empty configuration.
    return v.is_null() ? Value::object() : v;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) throw ParseFailure{e.msg};
    throw ParseFailure{base::Sprintf("line %d: %s", e.mark.line + 1, e.msg)};
  }
}

}  // namespace conf::internal
