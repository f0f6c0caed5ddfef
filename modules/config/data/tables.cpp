/*
 * Turns the registered record types into table specs that tell the import and export how each
 * column is named, stored and bounded. AllTables walks the registrations and calls BuildTable for
 * each new table; that builds the schema, pairs columns with JSON members, and has Classify choose
 * the storage from the column type and the field's kind together. Required flags and unique keys
 * are derived last, since they need the classified columns and their positions. Any column that
 * cannot be handled fails the whole call, so a caller gets either every spec or an error.
 */
#include "modules/config/data/tables.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>

#include "modules/config/model/registrations.h"
#include "modules/dict/model/registrations.h"
#include "platform/base/format.h"
#include "platform/orm/ddl.h"
#include "platform/orm/settings.h"

namespace configdata {
namespace {

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Both parts must match: the same field reached by another route is a different leaf.
bool SameLeaf(const orm::Leaf& a, const orm::Leaf& b) { return a.field == b.field && a.via == b.via; }

struct Range {
  int64_t min = kInt64Min;
  int64_t max = kInt64Max;
};

// The values an integer of `kind` and `bits` holds, cut to what an int64 holds.
Range KindRange(orm::Kind kind, int bits) {
  if (kind == orm::Kind::kInt) {
    // A 64-bit kind needs its own case because shifting int64_t{1} by 63 would not fit. With 8
    // bits the line below gives -128 to 127.
    if (bits >= 64) return {};
    return {-(int64_t{1} << (bits - 1)), (int64_t{1} << (bits - 1)) - 1};
  }
  // From 63 bits up the limit is the int64 maximum, so the upper half of an unsigned 64-bit
  // field's values is out of range. With 8 bits the result is 0 to 255.
  if (bits >= 63) return {0, kInt64Max};
  return {0, (int64_t{1} << bits) - 1};
}

// The values an integer column type holds ("smallint", "integer", "bigint"); nothing for others.
std::optional<Range> ColumnRange(std::string_view canonical) {
  if (canonical == "smallint") return Range{-32768, 32767};
  if (canonical == "integer") return Range{-2147483648LL, 2147483647LL};
  if (canonical == "bigint") return Range{};
  return std::nullopt;
}

// An unsigned 16-bit field in a smallint column has 0 to 65535 and -32768 to 32767, which leaves 0
// to 32767.
Range Intersect(Range a, Range b) { return {std::max(a.min, b.min), std::min(a.max, b.max)}; }

// "(N)" or "(P,S)" at the end of `type`: the numbers in it.
std::vector<int> TypeModifiers(std::string_view type) {
  // For "numeric(10,2)" the inner text is "10,2": the first pass reads 10 and moves to position 3,
  // the second finds no further comma and reads 2. A type without parentheses, such as "text",
  // gives an empty list.
  std::vector<int> out;
  size_t open = type.find('(');
  if (open == std::string_view::npos || type.back() != ')') return out;
  std::string inner(type.substr(open + 1, type.size() - open - 2));
  for (size_t at = 0; at <= inner.size();) {
    size_t comma = inner.find(',', at);
    if (comma == std::string::npos) comma = inner.size();
    out.push_back(std::atoi(inner.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  return out;
}

// The column type picks the branch, and the field's kind must then suit it, else the column is
// refused. Branches that settle everything return at once; text and JSON columns that may hold a
// list go on to the element check at the end.
base::Error Classify(ColumnSpec& c) {
  const orm::ValueType& t = c.field->type;
  const std::string canonical = orm::CanonicalType(c.schema.type);
  auto unknown = [&] {
    return base::Errorf("column %s: config-data does not know how to carry %s in a column of type %s", c.column,
                        KindText(t), canonical);
  };
  const bool list = t.kind == orm::Kind::kList;
  if (auto range = ColumnRange(canonical)) {
    if (t.kind != orm::Kind::kInt && t.kind != orm::Kind::kUint) return unknown();
    c.storage = Storage::kInteger;
    Range r = Intersect(KindRange(t.kind, t.bits), *range);
    c.min = r.min;
    c.max = r.max;
    return {};
  }
  if (canonical.rfind("numeric", 0) == 0) {
    if (t.kind != orm::Kind::kFloat) return unknown();
    c.storage = Storage::kDecimal;
    // A plain numeric has no modifiers, so precision and scale stay 0, and numeric(10) sets the
    // precision alone.
    std::vector<int> m = TypeModifiers(canonical);
    if (!m.empty()) c.precision = m[0];
    if (m.size() > 1) c.scale = m[1];
    return {};
  }
  if (canonical == "boolean") {
    if (t.kind != orm::Kind::kBool) return unknown();
    c.storage = Storage::kBool;
    return {};
  }
  if (canonical == "text" || canonical.rfind("character varying", 0) == 0) {
    if (t.kind != orm::Kind::kText && !list) return unknown();
    c.storage = list ? Storage::kListText : Storage::kText;
    // varchar(64) gives maxChars 64, while text has no modifier and keeps 0, no bound.
    std::vector<int> m = TypeModifiers(canonical);
    if (!m.empty()) c.maxChars = static_cast<size_t>(m[0]);
  } else if (canonical == "timestamp with time zone") {
    if (t.kind != orm::Kind::kTime) return unknown();
    c.storage = Storage::kTime;
    return {};
  } else if (canonical == "jsonb" || canonical == "json") {
    if (!list && t.kind != orm::Kind::kRecord) return unknown();
    c.storage = Storage::kJson;
  } else if (canonical.size() > 2 && canonical.ends_with("[]")) {
    // Cutting the last two characters turns "integer[]" into "integer", whose range then bounds
    // each element. Only lists of integers pass.
    auto range = ColumnRange(canonical.substr(0, canonical.size() - 2));
    if (!list || !range || (t.element != orm::Kind::kInt && t.element != orm::Kind::kUint)) return unknown();
    c.storage = Storage::kArray;
    Range r = Intersect(KindRange(t.element, t.bits), *range);
    c.min = r.min;
    c.max = r.max;
    return {};
  } else {
    return unknown();
  }
  // Only text and JSON columns get here. Neither type limits the integers inside a list, so the
  // bounds come from the element kind alone; floating-point elements pass without bounds and other
  // elements are refused.
  if (list) {
    if (t.element == orm::Kind::kInt || t.element == orm::Kind::kUint) {
      Range r = KindRange(t.element, t.bits);
      c.min = r.min;
      c.max = r.max;
    } else if (t.element != orm::Kind::kFloat) {
      return unknown();
    }
  }
  return {};
}

// Changes ASCII letters only, and so does not depend on the locale.
std::string Lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

base::Result<TableSpec> BuildTable(const kwil::TableRegistration& r, orm::TimePoint now) {
  TableSpec spec;
  spec.table = r.table();
  spec.group = r.group();
  spec.fields = &r.fields();
  spec.make = r.make;
  auto schema = orm::BuildSchema(*spec.fields, spec.table, now);
  if (!schema.ok()) return schema.error();
  spec.schema = std::move(*schema);

  const std::vector<orm::JSONMember>& json = orm::JSONMembers(*spec.fields);
  std::set<std::string> taken;
  // Marks the JSON members that some column has claimed; those left unmarked become
  // nonColumnMembers.
  std::vector<bool> carried(json.size(), false);
  for (const orm::Column& col : spec.schema.columns) {
    ColumnSpec c;
    c.column = col.name;
    c.schema = col;
    c.leaf = col.source;
    c.field = col.source.field;
    for (size_t i = 0; i < json.size(); ++i) {
      if (SameLeaf(json[i].leaf, col.source)) {
        c.member = json[i].name;
        carried[i] = true;
      }
    }
    spec.columns.push_back(std::move(c));
  }
  // Every JSON name is reserved before any fallback name is given out, so a column early in the
  // table cannot take a name that belongs to a JSON member. If "skill" is such a member, an
  // unpaired column skill becomes "column:skill". Fallback names are reserved too as they are
  // assigned.
  for (const orm::JSONMember& m : json) taken.insert(m.name);
  for (ColumnSpec& c : spec.columns) {
    if (!c.member.empty()) continue;
    c.member = taken.count(c.column) == 0 ? c.column : "column:" + c.column;
    taken.insert(c.member);
  }
  for (size_t i = 0; i < json.size(); ++i) {
    if (!carried[i]) spec.nonColumnMembers.push_back(json[i].name);
  }

  bool haveID = false;
  for (size_t i = 0; i < spec.columns.size(); ++i) {
    ColumnSpec& c = spec.columns[i];
    // Must come before the flags below, which depend on the storage it sets.
    if (base::Error err = Classify(c)) return base::Errorf("table %s: %w", spec.table, err);
    const orm::Settings settings = orm::Settings::Parse(c.field->settings);
    // The settings count only on a time column; an integer column with autocreatetime gets no
    // import time and can still be required.
    c.importTime = c.storage == Storage::kTime &&
                   (settings.Has("autocreatetime") || settings.Has("autoupdatetime"));
    // Implies importTime, so an update time is filled in for new rows as well as changed ones.
    c.touched = c.importTime && settings.Has("autoupdatetime");
    if (c.column == "id") {
      spec.idColumn = i;
      haveID = true;
      if (c.storage != Storage::kInteger) return base::Errorf("table %s: id is not an integer column", spec.table);
    }
    // A NOT NULL column may be left out when a default, a sequence or the import time supplies its
    // value. The id is required even if it is auto-incremented.
    c.required = c.column == "id" ||
                 (c.schema.notNull && !c.schema.defaultSQL && !c.schema.autoIncrement && !c.importTime);
    // Matches anywhere in the name and in any case, so a column called OldPassword is secret too.
    c.secret = Lower(c.column).find("password") != std::string::npos;
  }
  if (!haveID) return base::Errorf("table %s has no id column", spec.table);
  // Staged rows keep one bit per column in a 64-bit mask (Staged::Bit). With 62 columns the
  // highest bit is 61, so the mask also stays positive as a signed 64-bit integer.
  if (spec.columns.size() > 62) return base::Errorf("table %s has more than 62 columns", spec.table);

  for (const orm::Index& ix : spec.schema.indexes) {
    if (!ix.unique) continue;
    std::vector<size_t> key;
    for (const std::string& column : ix.columns) {
      const int at = spec.ColumnIndex(column);
      // A column listed twice in an index enters the key once, at its first position.
      if (at >= 0 && std::find(key.begin(), key.end(), static_cast<size_t>(at)) == key.end()) {
        key.push_back(static_cast<size_t>(at));
      }
    }
    if (!key.empty()) spec.uniqueKeys.push_back(std::move(key));
  }
  // Uniqueness can also be declared on the column itself; each such column adds a key of its own.
  for (size_t i = 0; i < spec.columns.size(); ++i) {
    if (spec.columns[i].schema.unique) spec.uniqueKeys.push_back({i});
  }
  return spec;
}

}  // namespace

int TableSpec::MemberIndex(std::string_view name) const {
  // The match is exact, and the scan is short because BuildTable refuses more than 62 columns.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].member == name) return static_cast<int>(i);
  }
  return -1;
}

int TableSpec::ColumnIndex(std::string_view column) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].column == column) return static_cast<int>(i);
  }
  return -1;
}

base::Result<std::vector<TableSpec>> AllTables(orm::TimePoint now) {
  std::vector<TableSpec> out;
  std::set<std::string> seen;
  for (auto registrations : {model::Registrations(), dict::Registrations()}) {
    for (const kwil::TableRegistration& r : registrations) {
      // The first registration of a name wins, and the model's registrations come before the
      // dictionary's.
      if (!seen.insert(r.table()).second) continue;  // config_map is registered twice
      auto spec = BuildTable(r, now);
      if (!spec.ok()) return spec.error();
      out.push_back(std::move(*spec));
    }
  }
  return out;
}

std::string KindText(const orm::ValueType& t) {
  // Returns the noun without an article so that the list case can add a plural s: a list of signed
  // 32-bit elements reads "a list of signed 32-bit integers".
  auto number = [](orm::Kind kind, int bits) -> std::string {
    switch (kind) {
      case orm::Kind::kInt: return base::Sprintf("signed %d-bit integer", bits);
      case orm::Kind::kUint: return base::Sprintf("unsigned %d-bit integer", bits);
      case orm::Kind::kFloat: return base::Sprintf("%d-bit floating-point number", bits);
      case orm::Kind::kBool: return "flag";
      default: return "value";
    }
  };
  switch (t.kind) {
    case orm::Kind::kText: return "a text";
    case orm::Kind::kTime: return "a time";
    case orm::Kind::kRecord: return "a record";
    case orm::Kind::kList: return "a list of " + number(t.element, t.bits) + "s";
    case orm::Kind::kInt:
    case orm::Kind::kUint: return "a " + number(t.kind, t.bits);
    case orm::Kind::kFloat: return "a " + number(t.kind, t.bits);
    case orm::Kind::kBool: return "a flag";
  }
  // Reached only for a kind that no case above names.
  return "a value";
}

}  // namespace configdata
