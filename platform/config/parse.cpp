// The six file formats, each loaded into the one variant tree, and detection by content.
//
// Parsers that throw (toml++, yaml-cpp, nlohmann-json) are wrapped so that nothing escapes;
// every conversion is bounded in depth and size so that a hostile file cannot exhaust the
// stack or the memory (YAML aliases can expand a small file into a huge tree).
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <pugixml.hpp>
#include <sstream>
#include <toml++/toml.h>

#include "platform/base/format.h"
#include "platform/config/config.h"

namespace conf {
namespace {

constexpr int kMaxDepth = 128;
constexpr size_t kMaxNodes = 1'000'000;
constexpr uintmax_t kMaxFileBytes = 64u << 20;

// Raised inside the converters; turned into an Error at the boundary.
struct ParseFailure {
  std::string message;
};

// Counts converted nodes and bounds the depth.
struct Budget {
  size_t nodes = 0;
  void Enter(int depth) {
    if (depth > kMaxDepth) throw ParseFailure{base::Sprintf("nesting deeper than %d levels", kMaxDepth)};
    if (++nodes > kMaxNodes) throw ParseFailure{base::Sprintf("more than %d values", kMaxNodes)};
  }
};

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view StripBom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// ---- JSON ----------------------------------------------------------------------------------

// nlohmann-json quotes the text it last read ("; last read: '\"s3cr'"); that may be part of a
// password, and the reader's errors are logged, so the echo is cut out.
std::string WithoutInputEcho(std::string message) {
  constexpr std::string_view kEcho = "; last read: '";
  size_t at = message.find(kEcho);
  if (at == std::string::npos) return message;
  size_t end = message.find("'; expected", at + kEcho.size());
  message.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  return message;
}

// Bounds the nesting before parsing: the parser itself copes, but the tree it builds is walked
// recursively by its users. (nlohmann's depth callback makes parsing about 40 times slower.)
void CheckJsonDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) throw ParseFailure{base::Sprintf("nesting deeper than %d levels", kMaxDepth)};
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

Value ParseJson(std::string_view text) {
  CheckJsonDepth(text);
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    throw ParseFailure{WithoutInputEcho(e.what())};
  }
}

// ---- TOML ----------------------------------------------------------------------------------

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

Value ParseToml(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    Budget budget;
    return FromToml(t, budget, 0);
  } catch (const toml::parse_error& e) {
    throw ParseFailure{base::Sprintf("line %d: %s", e.source().begin.line, std::string(e.description()))};
  }
}

// ---- YAML ----------------------------------------------------------------------------------

// A plain scalar typed by the YAML core schema; quoted scalars stay text.
Value YamlScalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!") return s;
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

Value ParseYaml(std::string_view text) {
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

// ---- INI -----------------------------------------------------------------------------------

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

Value ParseIni(std::string_view text) {
  Value root = Value::object();
  Value* section = &root;
  std::istringstream in{std::string(text)};
  std::string raw;
  int line_no = 0;
  while (std::getline(in, raw)) {
    ++line_no;
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') throw ParseFailure{base::Sprintf("line %d: unterminated section header", line_no)};
      std::string name(Trim(line.substr(1, line.size() - 2)));
      if (name.empty()) throw ParseFailure{base::Sprintf("line %d: empty section name", line_no)};
      Value& s = root[name];
      if (!s.is_null() && !s.is_object()) {
        throw ParseFailure{base::Sprintf("line %d: section %q is also a key", line_no, name)};
      }
      if (s.is_null()) s = Value::object();
      section = &s;
      continue;
    }
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) throw ParseFailure{base::Sprintf("line %d: expected key=value", line_no)};
    std::string key(Trim(line.substr(0, sep)));
    if (key.empty()) throw ParseFailure{base::Sprintf("line %d: empty key", line_no)};
    if (section->contains(key) && (*section)[key].is_object()) {
      throw ParseFailure{base::Sprintf("line %d: key %q is also a section", line_no, key)};
    }
    (*section)[key] = Unquote(Trim(line.substr(sep + 1)));
  }
  return root;
}

// ---- properties ----------------------------------------------------------------------------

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

// ---- XML -----------------------------------------------------------------------------------

Value FromXml(const pugi::xml_node& el, Budget& budget, int depth) {
  budget.Enter(depth);
  bool has_children = el.find_child([](const pugi::xml_node& c) { return c.type() == pugi::node_element; });
  std::string text = el.child_value();
  if (!has_children && (!el.first_attribute() || !Trim(text).empty())) return std::string(Trim(text));
  Value obj = Value::object();
  for (auto a : el.attributes()) obj[a.name()] = a.value();
  for (auto c : el.children()) {
    if (c.type() != pugi::node_element) continue;
    Value v = FromXml(c, budget, depth + 1);
    auto it = obj.find(c.name());
    if (it == obj.end()) {
      obj[c.name()] = std::move(v);
    } else if (it->is_array()) {
      it->push_back(std::move(v));  // element values are never lists, so this is a repeat
    } else {
      Value first = std::move(*it);
      *it = Value::array({std::move(first), std::move(v)});
    }
  }
  return obj;
}

int LineAt(std::string_view text, ptrdiff_t offset) {
  if (offset < 0) return 0;
  size_t end = std::min(static_cast<size_t>(offset), text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(end), '\n'));
}

Value ParseXml(std::string_view text) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) throw ParseFailure{base::Sprintf("line %d: %s", LineAt(text, r.offset), r.description())};
  pugi::xml_node root = doc.document_element();
  if (!root) throw ParseFailure{"no root element"};
  Budget budget;
  Value v = FromXml(root, budget, 0);
  // The root element stands for the whole file: an empty root is an empty configuration.
  if (v.is_object()) return v;
  if (v == "") return Value::object();
  throw ParseFailure{"the root element holds only text"};
}

// ---- detection -----------------------------------------------------------------------------

bool HasSectionHeader(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view l = Trim(raw);
    if (l.size() >= 2 && l.front() == '[' && l.back() == ']') return true;
  }
  return false;
}

using Parser = Value (*)(std::string_view);

Parser ParserFor(std::string_view format) {
  std::string f = Lower(format);
  if (f == "json") return ParseJson;
  if (f == "toml") return ParseToml;
  if (f == "yaml" || f == "yml") return ParseYaml;
  if (f == "ini") return ParseIni;
  if (f == "xml") return ParseXml;
  if (f == "properties") return ParseProperties;
  return nullptr;
}

// The first format whose parser accepts the text. YAML takes almost any text as one scalar,
// so it only counts when it yields a section or a list.
Value Detect(std::string_view text) {
  std::string_view t = Trim(text);
  if (t.empty()) return Value::object();
  if (t[0] == '<') return ParseXml(text);
  std::vector<Parser> order;
  if (t[0] == '{') order = {ParseJson, ParseYaml};
  else order = {ParseToml, ParseJson, ParseYaml};
  order.push_back(HasSectionHeader(text) ? ParseIni : ParseProperties);
  for (Parser p : order) {
    try {
      Value v = p(text);
      if (v.is_object() || (p != ParseYaml && v.is_array())) return v;
    } catch (const ParseFailure&) {
    }
  }
  throw ParseFailure{"format not recognised (none of toml, yaml, json, ini, xml, properties)"};
}

}  // namespace

base::Result<Value> Parse(std::string_view text, std::string_view format) {
  text = StripBom(text);
  if (text.find('\0') != std::string_view::npos) return base::Errorf("binary content (NUL byte)");
  try {
    Value v;
    if (format.empty()) {
      v = Detect(text);
    } else {
      Parser p = ParserFor(format);
      if (!p) return base::Errorf("unknown configuration format %q", std::string(format));
      v = p(text);
    }
    // Keys are looked up by path, so a document whose top is a bare value holds no setting.
    if (!v.is_object() && !v.is_array()) return base::Errorf("the document is not a section or a list");
    return v;
  } catch (const ParseFailure& f) {
    return base::Error::New(f.message);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  } catch (...) {
    return base::Error::New("unknown parser failure");
  }
}

base::Result<Value> LoadFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  if (ec) return base::Errorf("read configuration file %q: %s", path, ec.message());
  if (size > kMaxFileBytes) return base::Errorf("read configuration file %q: larger than %d bytes", path, kMaxFileBytes);
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("read configuration file %q: cannot open", path);
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  text.resize(static_cast<size_t>(in.gcount()));
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::string format = ParserFor(ext) ? ext : "";
  auto r = Parse(text, format);
  if (!r.ok()) return base::Errorf("parse configuration file %q: %w", path, r.error());
  return r;
}

}  // namespace conf
