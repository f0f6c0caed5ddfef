// Lookup of dotted keys and the conversions of variant values.
#include <cctype>
#include <charconv>

#include "platform/base/format.h"
#include "platform/config/config.h"

namespace conf {
namespace {

// An empty part returns false, so a key such as "a..b" finds nothing in a list, and a sign is
// refused too: "-1" is not an index.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

char LowerAscii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The letters and digits of a name, lower case.
std::string LooseName(std::string_view s) {
  // Separators vanish, so "max_conns" and "MaxConns" both become "maxconns".
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += LowerAscii(c);
  }
  return out;
}

// Expects `v` to hold a string, since get<std::string>() throws on other types; both callers check
// the type first.
std::string LowerText(const Value& v) {
  std::string s = v.get<std::string>();
  for (char& c : s) c = LowerAscii(c);
  return s;
}

// Compares against lower-case words only, so the caller folds the case beforehand. Empty text
// counts as false.
bool IsFalseWord(const std::string& lower) {
  return lower.empty() || lower == "0" || lower == "f" || lower == "false" || lower == "no" || lower == "off";
}

}  // namespace

// Walks down one dotted part per pass: "servers.0.host" takes the member "servers", its element 0,
// then that element's "host". The result points into `root`, so it lasts only while that tree is
// alive and unchanged. nullptr means absent; a key set to null still yields a pointer.
const Value* Lookup(const Value& root, std::string_view key) {
  const Value* node = &root;
  if (key.empty()) return node;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string_view part = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (node->is_object()) {
      auto it = node->find(std::string(part));
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array() && AllDigits(part)) {
      size_t index = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
      // An index too large for size_t makes from_chars report an error, and it counts as missing
      // like one past the end.
      if (ec != std::errc() || index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) return node;
    start = dot + 1;
  }
}

// An error means the file failed to load, while a null pointer inside a good result means the key
// is not set.
base::Result<const Value*> FileValue(std::string_view key) {
  const base::Result<Value>& file = ProcessFile();
  if (!file.ok()) return file.error();
  return Lookup(*file, key);
}

// Only dots and case change: "db.max-conns" gives "DB_MAX-CONNS", and "a.b" and "a_b" share the
// name "A_B".
std::string EnvName(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Goes by type: false and the number 0 are empty, but the texts "0" and "false" are not.
bool IsEmpty(const Value* v) {
  if (v == nullptr) return true;
  switch (v->type()) {
    case Value::value_t::null: return true;
    case Value::value_t::string: return v->get_ref<const std::string&>().empty();
    case Value::value_t::boolean: return !v->get<bool>();
    case Value::value_t::number_integer: return v->get<int64_t>() == 0;
    case Value::value_t::number_unsigned: return v->get<uint64_t>() == 0;
    case Value::value_t::number_float: return v->get<double>() == 0.0;
    case Value::value_t::array:
    case Value::value_t::object: return v->empty();
    default: return false;
  }
}

std::string ToText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "";
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float: return base::FormatNumber(v.get<double>());
    default:
      // Text taken from a file may hold invalid UTF-8; replace it rather than throw.
      return v.dump(-1, ' ', false, Value::error_handler_t::replace);
  }
}

bool IsBoolWord(const Value& v) {
  // Null and every number pass unread, so the number 2 is accepted while the text "2" is not.
  if (!v.is_string()) return !v.is_object() && !v.is_array();
  const std::string s = LowerText(v);
  return IsFalseWord(s) || s == "1" || s == "t" || s == "true" || s == "yes" || s == "on";
}

bool ToBool(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return v.get<bool>();
    // Unknown text such as "maybe" is true here; IsBoolWord is what tells it apart from a real
    // boolean word.
    case Value::value_t::string: return !IsFalseWord(LowerText(v));
    case Value::value_t::number_integer: return v.get<int64_t>() != 0;
    case Value::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Value::value_t::number_float: return v.get<double>() != 0.0;
    default: return !v.empty();
  }
}

bool LooseNameEquals(std::string_view a, std::string_view b) { return LooseName(a) == LooseName(b); }

}  // namespace conf
