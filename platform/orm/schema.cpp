/*
 * Turns a record's field list into a table description, without talking to a database. The fields
 * are flattened and their settings parsed once into a list of occurrences, which is then read
 * twice: first to pick one winner per column name and derive that column's type, default and key
 * flags, then to collect index members from all occurrences, losers included. The helpers report
 * errors without a place; BuildSchema wraps them with the table and field and stops at the first
 * one.
 */
#include "platform/orm/schema.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "platform/base/format.h"
#include "platform/orm/ddl.h"
#include "platform/orm/settings.h"

namespace orm {
namespace {

// PostgreSQL cuts longer names to this many bytes.
constexpr size_t kMaxIdentifier = 63;
// The longest varchar PostgreSQL accepts.
constexpr long kMaxVarchar = 10485760;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One field reached from the record, with its parsed settings.
struct Occurrence {
  const Field* field;
  int depth;
  Leaf leaf;
  Settings settings;
  std::string column;
};

// Success is an empty Error, which tests false. The length is counted in bytes, not characters: 63
// pass, 64 fail. `what` only words the message.
base::Error CheckIdentifier(const char* what, const std::string& name) {
  if (name.empty()) return base::Errorf("empty %s name", what);
  if (name.size() > kMaxIdentifier) {
    return base::Errorf("%s name %q is longer than %d bytes", what, name, static_cast<int>(kMaxIdentifier));
  }
  if (name.find('\0') != std::string::npos) return base::Errorf("%s name %q holds a NUL byte", what, name);
  return {};
}

// The bounds are signed widths, so an unsigned 16-bit field arrives as 17 and gets integer, and an
// unsigned 64-bit one arrives as 65 and still gets bigint.
std::string IntegerType(int bits, bool autoIncrement) {
  if (bits <= 16) return autoIncrement ? "smallserial" : "smallint";
  if (bits <= 32) return autoIncrement ? "serial" : "integer";
  return autoIncrement ? "bigserial" : "bigint";
}

// Bits counted for the width rule: unsigned kinds count one more.
int WidthOf(const ValueType& t) {
  if (t.kind == Kind::kInt) return t.bits;
  if (t.kind == Kind::kUint) return t.bits + 1;
  // Reached when a "type:int" setting sits on a field that is no integer; the column then becomes
  // bigint.
  return 64;
}

base::Result<std::string> TextType(const Settings& s) {
  auto size = s.Get("size");
  if (!size) return std::string("text");
  std::string n(TrimBlanks(*size));
  char* end = nullptr;
  errno = 0;
  long v = n.empty() ? 0 : std::strtol(n.c_str(), &end, 10);
  // The empty case must be tested first, because strtol was skipped and `end` is still null. errno
  // catches numbers too large for a long, and `*end` catches trailing text such as "20px".
  if (n.empty() || *end != '\0' || errno != 0 || v < 1 || v > kMaxVarchar) {
    return base::Errorf("size %q is not a length from 1 to %d", n, static_cast<int>(kMaxVarchar));
  }
  return "varchar(" + std::to_string(v) + ")";
}

// A non-blank "type" setting takes precedence over the field's kind. autoIncrement matters only
// where the result comes from IntegerType; a type written out by hand is returned unchanged, with
// its letter case kept.
base::Result<std::string> ColumnType(const ValueType& t, const Settings& s, bool autoIncrement) {
  std::optional<std::string> setting = s.Get("type");
  std::string given = setting ? std::string(TrimBlanks(*setting)) : "";
  if (!given.empty()) {
    std::string kind = Lower(given);
    // An unsigned field keeps its plain width here, without the extra bit: 32 bits with "type:int"
    // give integer, where the same field without the setting gives bigint.
    if (kind == "int") return IntegerType(t.kind == Kind::kUint ? t.bits : WidthOf(t), autoIncrement);
    // The reverse case: a signed 32-bit field counts as 33 bits and becomes bigint.
    if (kind == "uint") return IntegerType(t.kind == Kind::kInt || t.kind == Kind::kUint ? t.bits + 1 : 64, autoIncrement);
    if (kind == "bool") return std::string("boolean");
    if (kind == "float") return std::string("decimal");
    if (kind == "string") return TextType(s);
    if (kind == "time") return std::string("timestamptz");
    if (kind == "bytes") return std::string("bytea");
    // Any other type is written into the statement as given; a NUL byte would end the
    // statement there for the client library.
    if (given.find('\0') != std::string::npos) return base::Error::New("type holds a NUL byte");
    return given;
  }
  switch (t.kind) {
    case Kind::kInt:
    case Kind::kUint: return IntegerType(WidthOf(t), autoIncrement);
    case Kind::kText: return TextType(s);
    case Kind::kTime: return std::string("timestamptz");
    case Kind::kFloat: return std::string("decimal");
    case Kind::kBool: return std::string("boolean");
    case Kind::kList: return base::Error::New("a list needs a type setting (jsonb, int[], ...)");
    case Kind::kRecord: return base::Error::New("a nested record needs a type setting (jsonb)");
  }
  return base::Error::New("unknown value kind");
}

// Go-style base prefixes: 0x, 0o, 0b, and a leading 0 for octal.
bool ParseInteger(const std::string& text, std::string* decimal) {
  // Rewrites the text in plain decimal, so "0x1F" gives "31", "010" gives "8" and "-0" gives "0".
  // On failure `*decimal` is left untouched.
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size tests demand at least one character after the prefix. A bare "0x" therefore falls
  // through to the leading-zero branch and fails there, since x is no octal digit, while a lone
  // "0" stays decimal.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned long long magnitude = 0;
  for (char c : s) {
    // 99 stands for a character that is no digit; it is above every base, so the next line rejects
    // it.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return false;
    // Checked before multiplying, since unsigned arithmetic would wrap silently. In base 10,
    // 1844674407370955161 may still take the digit 5, which gives the largest 64-bit value, but
    // not 6.
    if (magnitude > (~0ULL - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return false;
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  // Accepted values run from -9223372036854775808 to 18446744073709551615, covering both signed
  // and unsigned 64-bit fields.
  if (negative && magnitude > 0x8000000000000000ULL) return false;
  *decimal = magnitude == 0 ? "0" : (negative ? "-" : "") + std::to_string(magnitude);
  return true;
}

// Strips every leading and trailing copy of `c`, not just one pair; a string made only of `c`
// becomes empty.
std::string TrimChar(std::string s, char c) {
  size_t b = s.find_first_not_of(c);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(c);
  return s.substr(b, e - b + 1);
}

// The content of a quoted SQL literal ('a''b' -> a'b); the text itself when it is not one.
std::string LiteralContent(const std::string& text) {
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return text;
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    out.push_back(text[i]);
    // Skips the second quote of a doubled pair. The bound `i + 2` keeps the closing quote from
    // being taken as that second one.
    if (text[i] == '\'' && i + 2 < text.size() && text[i + 1] == '\'') ++i;
  }
  return out;
}

// Sets defaultSQL, for the statement, and defaultForm, for comparison, together. A blank setting
// leaves both unset, so the column has no default. `c->type` must already be filled in, because
// lists and records look at it.
base::Error SetDefault(Column* c, const ValueType& t, const std::string& raw, TimePoint now) {
  std::string text(TrimBlanks(raw));
  if (text.empty()) return {};
  // A default goes into the statement (verbatim for lists and records); a NUL byte would end
  // the statement there for the client library.
  if (text.find('\0') != std::string::npos) return base::Error::New("default holds a NUL byte");
  if (t.kind == Kind::kList || t.kind == Kind::kRecord) {
    c->defaultSQL = text;
    // The column type decides how the default is compared later: json and jsonb as JSON, the rest
    // as verbatim text. Only the compared form loses its quotes; the SQL keeps them.
    std::string canonical = CanonicalType(c->type);
    bool json = canonical == "jsonb" || canonical == "json";
    c->defaultForm = {json ? DefaultForm::Kind::kJson : DefaultForm::Kind::kVerbatim, LiteralContent(text)};
    return {};
  }
  switch (t.kind) {
    case Kind::kInt:
    case Kind::kUint: {
      std::string decimal;
      if (!ParseInteger(text, &decimal)) return base::Errorf("default %q is not an integer", text);
      c->defaultSQL = decimal;
      c->defaultForm = {DefaultForm::Kind::kInteger, decimal};
      return {};
    }
    case Kind::kFloat: {
      char* end = nullptr;
      double v = std::strtod(text.c_str(), &end);
      // Text without a number leaves `end` at its first character, so it fails here too. Infinity
      // and NaN, which strtod accepts, are refused, as are numbers that overflow to infinity.
      if (*end != '\0' || !std::isfinite(v)) return base::Errorf("default %q is not a number", text);
      std::string shortest = base::FormatNumber(v);
      c->defaultSQL = shortest;
      c->defaultForm = {DefaultForm::Kind::kNumber, shortest};
      return {};
    }
    case Kind::kBool: {
      std::string v = Lower(text);
      // The text is already in lower case, so "T" and "1" both become true; words such as "yes"
      // are refused.
      if (v == "1" || v == "t") v = "true";
      if (v == "0" || v == "f") v = "false";
      if (v != "true" && v != "false") return base::Errorf("default %q is not a flag", text);
      c->defaultSQL = v;
      c->defaultForm = {DefaultForm::Kind::kBool, v};
      return {};
    }
    case Kind::kText: {
      // The order matters: '"a"' loses both kinds of quotes and gives a, while "'a'" loses only
      // the double ones and keeps its single quotes.
      std::string content = TrimChar(TrimChar(text, '\''), '"');
      c->defaultSQL = QuoteLiteral(content);
      c->defaultForm = {DefaultForm::Kind::kText, content};
      return {};
    }
    case Kind::kTime: {
      auto when = ParseDateTime(text, now, true);
      if (!when.ok()) return base::Errorf("default: %w", when.error());
      // The two renderings differ: the quoted one goes into the statement, the unquoted UTC one is
      // kept for comparison.
      c->defaultSQL = "'" + FormatSQLTimestamp(*when, false) + "'";
      c->defaultForm = {DefaultForm::Kind::kTime, FormatSQLTimestamp(*when, true)};
      return {};
    }
    // Lists and records have already returned above.
    default: return {};
  }
}

struct IndexMember {
  std::string column;
  long priority;
  size_t order;
};

// "NAME[,priority:N,...]" -> name and priority (10 when absent or unreadable).
void ParseIndexValue(const std::string& value, std::string* name, long* priority) {
  // Without a comma, npos makes the whole value the name and the loop below is skipped.
  size_t comma = value.find(',');
  *name = std::string(TrimBlanks(std::string_view(value).substr(0, comma)));
  *priority = 10;
  while (comma != std::string::npos) {
    size_t next = value.find(',', comma + 1);
    std::string_view option = std::string_view(value).substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    size_t colon = option.find(':');
    if (colon != std::string_view::npos && Lower(TrimBlanks(option.substr(0, colon))) == "priority") {
      std::string n(TrimBlanks(option.substr(colon + 1)));
      char* end = nullptr;
      long v = n.empty() ? 0 : std::strtol(n.c_str(), &end, 10);
      // An unreadable number leaves the priority as it was; when the option is repeated, the last
      // readable one counts.
      if (!n.empty() && *end == '\0') *priority = v;
    }
    comma = next;
  }
}

}  // namespace

// Matches the name exactly, letter case included. The pointer leads into `columns` and is good
// only until that vector changes; null means no such column.
const Column* TableSchema::Find(const std::string& column) const {
  for (const Column& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

base::Result<TableSchema> BuildSchema(const Fields& fields, const std::string& table, TimePoint now) {
  if (base::Error err = CheckIdentifier("table", table)) return base::Errorf("table: %w", err);
  TableSchema schema;
  schema.table = table;

  std::vector<Occurrence> occurrences;
  for (const Leaf& leaf : Flatten(fields)) {
    Settings s = Settings::Parse(leaf.field->settings);
    // Skipped before either pass, so the field adds neither a column nor an index member.
    if (s.Has("-")) continue;
    std::string column(TrimBlanks(s.Get("column").value_or("")));
    if (column.empty()) column = ColumnName(leaf.field->name);
    occurrences.push_back({leaf.field, leaf.depth, leaf, std::move(s), std::move(column)});
  }

  // One column per name: placed at the first occurrence, defined by the shallowest.
  std::vector<const Occurrence*> winners;
  // Maps a column name to its position in `winners`, whose pointers stay valid because
  // `occurrences` no longer grows.
  std::map<std::string, size_t> slot;
  for (const Occurrence& o : occurrences) {
    auto [it, fresh] = slot.emplace(o.column, winners.size());
    if (fresh) {
      winners.push_back(&o);
    } else if (o.depth < winners[it->second]->depth) {
      // The shallower field takes over the position already given. The strict comparison lets the
      // first field win a tie.
      winners[it->second] = &o;
    }
  }

  for (const Occurrence* o : winners) {
    const Field& f = *o->field;
    auto fail = [&](const base::Error& e) { return base::Errorf("table %s, field %s: %w", table, std::string(f.name), e); };
    if (base::Error err = CheckIdentifier("column", o->column)) return fail(err);
    Column c;
    c.name = o->column;
    c.field = std::string(f.name);
    c.source = o->leaf;
    const bool isInteger = f.type.kind == Kind::kInt || f.type.kind == Kind::kUint;
    // Has looks at the key alone, so any value after "primaryKey:" still makes a key;
    // autoIncrement below does read its value.
    c.primaryKey = f.name == "ID" || o->settings.Has("primarykey");
    // A bare "autoIncrement" flag has no value and counts as "true". An integer ID therefore
    // counts up unless it says "autoIncrement:false", and a field that is no integer never does.
    c.autoIncrement = isInteger && (f.name == "ID" || o->settings.Has("autoincrement")) &&
                      Lower(TrimBlanks(o->settings.Get("autoincrement").value_or("true"))) != "false";
    // Must come after autoIncrement, which selects the serial types, and before SetDefault, which
    // reads the type.
    auto type = ColumnType(f.type, o->settings, c.autoIncrement);
    if (!type.ok()) return fail(type.error());
    c.type = *type;
    c.notNull = o->settings.Has("not null") || o->settings.Has("notnull");
    c.unique = o->settings.Has("unique");
    if (auto d = o->settings.Get("default")) {
      if (base::Error err = SetDefault(&c, f.type, *d, now)) return fail(err);
    }
    if (auto comment = o->settings.Get("comment"); comment && !comment->empty()) {
      if (comment->find('\0') != std::string::npos) return fail(base::Error::New("comment holds a NUL byte"));
      c.comment = *comment;
    }
    if (c.primaryKey) schema.primaryKey.push_back(c.name);
    schema.columns.push_back(std::move(c));
  }

  // Indexes: every occurrence counts, so a field reached twice is listed twice.
  std::map<std::string, size_t> indexSlot;
  // Runs parallel to schema.indexes: entry i holds the members of index i, so both must grow
  // together.
  std::vector<std::vector<IndexMember>> members;
  size_t order = 0;
  for (const Occurrence& o : occurrences) {
    // Walks the items rather than calling Get, which returns one value, so a field with several
    // index items joins several indexes.
    for (const SettingItem& item : o.settings.items()) {
      const bool unique = item.key == "uniqueindex";
      if (item.key != "index" && !unique) continue;
      std::string name;
      long priority;
      ParseIndexValue(item.value, &name, &priority);
      // Built from the field's name, not its "column" setting: DisplayName with "column:title" in
      // table users gives idx_users_display_name.
      if (name.empty()) name = "idx_" + table + "_" + ColumnName(o.field->name);
      if (base::Error err = CheckIdentifier("index", name)) {
        return base::Errorf("table %s, field %s: %w", table, std::string(o.field->name), err);
      }
      auto [it, fresh] = indexSlot.emplace(name, schema.indexes.size());
      if (fresh) {
        schema.indexes.push_back(Index{name, unique, {}});
        members.emplace_back();
      }
      // A single uniqueIndex item makes the whole index unique, even if its other members say
      // index.
      schema.indexes[it->second].unique |= unique;
      // The column exists even for an occurrence that lost above, since the winner carries the
      // same name.
      members[it->second].push_back({o.column, priority, order++});
    }
  }
  for (size_t i = 0; i < schema.indexes.size(); ++i) {
    auto& list = members[i];
    // Stability keeps ties in field order: a, b, c with priorities 10, 1, 10 become b, a, c.
    std::stable_sort(list.begin(), list.end(), [](const IndexMember& a, const IndexMember& b) {
      return a.priority < b.priority;
    });
    for (const IndexMember& m : list) schema.indexes[i].columns.push_back(m.column);
  }
  return schema;
}

}  // namespace orm
