#include "platform/orm/migrate.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/orm/ddl.h"

namespace orm {
namespace {

using std::chrono::milliseconds;

// PostgreSQL cuts longer names to this many bytes.
constexpr size_t kMaxIdentifier = 63;
// What a refused value of a type change starts with, inside the server's error: one that
// would not come back the same, and a JSON text whose object repeats a key (jsonb keeps one).
constexpr const char* kRefusedMark = "kwil-refused:";
constexpr const char* kRepeatedKeyMark = "kwil-repeated-key:";
// How many characters of it the error shows.
constexpr long kRefusedLength = 60;

bool SameNumber(const std::string& a, const std::string& b) {
  char* ea = nullptr;
  char* eb = nullptr;
  double x = std::strtod(a.c_str(), &ea);
  double y = std::strtod(b.c_str(), &eb);
  return *ea == '\0' && *eb == '\0' && x == y;
}

bool SameJson(const std::string& a, const std::string& b) {
  auto x = nlohmann::json::parse(a, nullptr, false);
  auto y = nlohmann::json::parse(b, nullptr, false);
  if (x.is_discarded() || y.is_discarded()) return a == b;
  return x == y;
}

bool SameTime(const std::string& a, const std::string& b) {
  auto x = ParseDateTime(a, TimePoint{}, false);
  auto y = ParseDateTime(b, TimePoint{}, false);
  return x.ok() && y.ok() ? *x == *y : a == b;
}

bool SameDefault(const Column& want, const std::optional<StoredDefault>& have) {
  if (!want.defaultSQL) return !have;
  if (!have || !have->constant) return false;
  const std::string& v = want.defaultForm.value;
  switch (want.defaultForm.kind) {
    case DefaultForm::Kind::kNumber: return SameNumber(v, have->text);
    case DefaultForm::Kind::kJson: return SameJson(v, have->text);
    case DefaultForm::Kind::kTime: return SameTime(v, have->text);
    default: return v == have->text;
  }
}

std::string Alter(const std::string& table, const std::string& action) {
  return "ALTER TABLE " + QuoteIdent(table) + " " + action;
}

std::string AlterColumn(const std::string& table, const Column& c, const std::string& action) {
  return Alter(table, "ALTER COLUMN " + QuoteIdent(c.name) + " " + action);
}

template <class Names>
std::string KeyList(const Names& columns) {
  std::string out = "(";
  bool first = true;
  for (const auto& c : columns) {
    if (!first) out += ", ";
    first = false;
    out += c ? QuoteIdent(*c) : std::string("(expression)");
  }
  return out + ")";
}

std::string KeyList(const std::vector<std::string>& columns) {
  std::vector<std::optional<std::string>> names(columns.begin(), columns.end());
  return KeyList(names);
}

// The name PostgreSQL gives a column's own UNIQUE constraint.
std::string UniqueConstraintName(const std::string& table, const std::string& column) {
  return table + "_" + column + "_key";
}

bool HasSingleUnique(const std::vector<const CatalogIndex*>& indexes, const std::string& column) {
  for (const CatalogIndex* ix : indexes) {
    if (ix->constraint == 'u' && ix->columns.size() == 1 && ix->columns[0] == column) return true;
  }
  return false;
}

const CatalogIndex* PrimaryOf(const std::vector<const CatalogIndex*>& indexes) {
  for (const CatalogIndex* ix : indexes) {
    if (ix->primary) return ix;
  }
  return nullptr;
}

bool KeyIs(const CatalogIndex& ix, const std::vector<std::string>& columns) {
  if (ix.columns.size() != columns.size()) return false;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (ix.columns[i] != columns[i]) return false;
  }
  return true;
}

// Whether the catalog's index is the schema's index: a plain btree index on the same columns,
// as unique as the schema says, usable.
bool SameIndex(const CatalogIndex& have, const Index& want) {
  return have.unique == want.unique && !have.partial && have.valid && have.method == "btree" &&
         KeyIs(have, want.columns);
}

// Whether `ix` is a single-column UNIQUE constraint on a column the schema does not mark
// unique, and so goes; the schema's own unique index made a constraint under its name stays.
bool UndeclaredUnique(const CatalogIndex& ix, const TableSchema& want) {
  if (ix.constraint != 'u' || ix.columns.size() != 1 || !ix.columns[0]) return false;
  const Column* c = want.Find(*ix.columns[0]);
  if (c == nullptr || c->unique) return false;
  auto same = std::find_if(want.indexes.begin(), want.indexes.end(), [&](const Index& w) { return w.name == ix.name; });
  return same == want.indexes.end() || !SameIndex(ix, *same);
}

std::string DescribeIndex(const CatalogIndex& ix) {
  std::string out = ix.unique ? "UNIQUE " : "";
  if (ix.method != "btree") out += ix.method + " ";
  out += "on " + KeyList(ix.columns);
  if (ix.partial) out += " with a WHERE clause";
  if (!ix.valid) out += ", invalid";
  return out;
}

// A name no relation of `catalog` (nor `taken`) has, for an index moved aside: NAME_old,
// NAME_old2, ..., NAME cut so that the whole stays within PostgreSQL's length.
std::string AsideName(const std::string& name, const std::string& schema, const Catalog& catalog,
                      const std::set<std::string>& taken) {
  for (int n = 1;; ++n) {
    const std::string suffix = n == 1 ? "_old" : "_old" + std::to_string(n);
    std::string base = name.substr(0, std::min(name.size(), kMaxIdentifier - suffix.size()));
    const std::string candidate = base + suffix;
    if (!catalog.Taken(schema, candidate) && taken.count(candidate) == 0) return candidate;
  }
}

// A type as format_type writes it, taken apart: "character varying(32)" -> base "character
// varying", args {32}; "timestamp(3) with time zone" -> "timestamp with time zone", {3};
// "integer[]" -> "integer", array.
struct TypeName {
  std::string base;
  std::vector<long> args;
  bool array = false;
};

TypeName ParseType(std::string t) {
  TypeName out;
  if (t.size() > 2 && t.compare(t.size() - 2, 2, "[]") == 0) {
    out.array = true;
    t.resize(t.size() - 2);
  }
  size_t open = t.find('(');
  size_t close = open == std::string::npos ? std::string::npos : t.find(')', open);
  if (close == std::string::npos) {
    out.base = t;
    return out;
  }
  std::string args = t.substr(open + 1, close - open - 1);
  out.base = t.substr(0, open) + t.substr(close + 1);
  for (size_t at = 0; at <= args.size();) {
    size_t comma = args.find(',', at);
    if (comma == std::string::npos) comma = args.size();
    out.args.push_back(std::strtol(args.substr(at, comma - at).c_str(), nullptr, 10));
    at = comma + 1;
  }
  return out;
}

int IntegerRank(const std::string& base) {
  if (base == "smallint") return 1;
  if (base == "integer") return 2;
  if (base == "bigint") return 3;
  return 0;
}

long IntegerDigits(int rank) { return rank == 1 ? 5 : rank == 2 ? 10 : 19; }

bool TextLike(const std::string& base) { return base == "text" || base == "character varying"; }
bool JsonLike(const std::string& base) { return base == "json" || base == "jsonb"; }

bool NumberLike(const std::string& base) {
  return IntegerRank(base) > 0 || base == "numeric" || base == "real" || base == "double precision";
}
bool TimeLike(const std::string& base) {
  return base == "timestamp without time zone" || base == "timestamp with time zone";
}

// Whether a plain cast from `from` to `to` (both as format_type writes them) gives back every
// value unchanged, or refuses it (JSON from text refuses what is not JSON). Text or JSON to
// jsonb is exact but for an object that repeats a key (see Conversion::repeatedKey).
bool ExactCast(const std::string& from, const std::string& to) {
  const TypeName f = ParseType(from), t = ParseType(to);
  if (f.array != t.array) return false;
  const int fr = IntegerRank(f.base), tr = IntegerRank(t.base);
  if (fr > 0 && tr > 0) return fr <= tr;
  if (fr > 0 && t.base == "numeric") return t.args.size() < 2 || t.args[0] - t.args[1] >= IntegerDigits(fr);
  if (f.base == "numeric" && t.base == "numeric") {
    if (t.args.size() < 2) return true;
    if (f.args.size() < 2) return false;
    return t.args[1] >= f.args[1] && t.args[0] - t.args[1] >= f.args[0] - f.args[1];
  }
  if (f.base == "real" && t.base == "double precision") return true;
  if (TextLike(f.base) && TextLike(t.base)) {
    if (t.args.empty()) return true;
    return !f.args.empty() && t.args[0] >= f.args[0];
  }
  if (JsonLike(f.base) && TextLike(t.base)) return t.args.empty();
  if ((TextLike(f.base) || JsonLike(f.base)) && JsonLike(t.base)) return true;
  return false;
}

// Types whose own equality tells whether a value came back the same; others are compared by
// their text.
bool EqualityTells(const std::string& type) {
  static const std::set<std::string> kTypes = {
      "smallint", "integer", "bigint", "numeric", "real", "double precision", "text", "character varying",
      "character", "boolean", "date", "timestamp with time zone", "timestamp without time zone",
      "time without time zone", "time with time zone", "interval", "uuid"};
  return kTypes.count(ParseType(type).base) > 0;
}

// A condition under which a number of type `from` converts to `to` without an error: within
// the range `to` holds once rounded to its scale; empty when `to` bounds nothing.
std::string RangeCondition(const std::string& c, const std::string& from, const std::string& to) {
  const TypeName f = ParseType(from), t = ParseType(to);
  if (!NumberLike(f.base) || f.array || t.array) return "";
  switch (IntegerRank(t.base)) {
    case 1: return c + " BETWEEN -32768 AND 32767";
    case 2: return c + " BETWEEN -2147483648 AND 2147483647";
    case 3: return c + " BETWEEN -9223372036854775808 AND 9223372036854775807";
    default: break;
  }
  if (t.base == "numeric" && t.args.size() == 2) {
    return base::Sprintf("abs(round(%s::numeric, %d)) < 1e%d", c, t.args[1], t.args[0] - t.args[1]);
  }
  return "";
}

// How the values of a column become another type.
struct Conversion {
  std::string cast;         // the new value, from the column's
  bool exact = false;       // every value comes back the same, or the cast itself refuses it
  std::string fits;         // otherwise: the condition under which a value comes back the same
  std::string repeatedKey;  // to jsonb: the condition under which a value repeats a key
  std::string note;         // what a reader of the plan should know about it
};

// A JSON value (`json`, an expression of type json) holds an object that repeats a key, at any
// depth: the one thing jsonb does not keep (it keeps the last of the repeated keys).
std::string RepeatsAKey(const std::string& json) {
  return "EXISTS (WITH RECURSIVE node(v) AS (SELECT " + json +
         " UNION ALL SELECT e.v FROM node, LATERAL (SELECT value FROM json_each(CASE WHEN json_typeof(node.v) = "
         "'object' THEN node.v END) UNION ALL SELECT value FROM json_array_elements(CASE WHEN json_typeof(node.v) = "
         "'array' THEN node.v END)) AS e(v)) SELECT FROM node WHERE json_typeof(node.v) = 'object' AND (SELECT "
         "count(*) <> count(DISTINCT k) FROM json_object_keys(node.v) AS k))";
}

// The conversion of column `column` from `from` to `to` (as format_type writes them; `written`
// as the schema writes it). Naive times are the service's own: they are read, and written, in
// `zone`, the process time zone.
Conversion Convert(const std::string& column, const std::string& from, const std::string& to, const std::string& written,
                   const std::string& zone) {
  Conversion out;
  const std::string c = QuoteIdent(column);
  const TypeName f = ParseType(from), t = ParseType(to);
  out.cast = c + "::" + written;
  if (TimeLike(f.base) && TimeLike(t.base) && f.base != t.base && !f.array && !t.array) {
    const std::string at = " AT TIME ZONE " + QuoteLiteral(zone);
    out.cast = "(" + c + at + ")::" + written;
    out.fits = c + " IS NULL OR ((" + out.cast + ")" + at + ")::" + from + " = " + c;
    out.note = f.base == "timestamp without time zone"
                   ? base::Sprintf("the times of %q, which name no zone, are read as %s time, the service's own zone",
                                   column, zone)
                   : base::Sprintf("the times of %q are kept as %s wall-clock time, the service's own zone", column, zone);
    return out;
  }
  if (ExactCast(from, to)) {
    out.exact = true;
    if (t.base == "jsonb" && f.base != "jsonb" && !f.array) {
      out.repeatedKey = c + " IS NOT NULL AND " + RepeatsAKey(c + "::json");
    }
    return out;
  }
  const std::string back = "(" + out.cast + ")";
  const std::string same = EqualityTells(from) ? back + "::" + from + " = " + c : back + "::text = " + c + "::text";
  const std::string range = RangeCondition(c, from, to);
  // A number out of range would make the cast itself fail, without its value: it is tested
  // first (CASE keeps the order), so that it is refused with its value like any other.
  out.fits = range.empty() ? c + " IS NULL OR " + same
                           : "CASE WHEN " + c + " IS NULL THEN true WHEN " + range + " THEN " + same + " ELSE false END";
  return out;
}

// An expression that fails, quoting the value of "c" after `mark`: a text that is no number
// cannot become one, so the cast fails with the text in its error.
std::string Refusal(const std::string& c, const char* mark) {
  return "('" + std::string(mark) + "' || translate(left(" + c + "::text, " + std::to_string(kRefusedLength) +
         "), E'\\n\\r\\t', '   '))::integer";
}

// The type change of `c` from `from`: a plain cast where it is exact, else a conversion that
// makes the statement fail (with the value in its error) on a value that would change; to
// jsonb, a check before it that fails on a value repeating a key. Appended to `out`.
void TypeChange(const std::string& table, const Column& c, const std::string& from, std::vector<Statement>* out) {
  const std::string col = QuoteIdent(c.name), quoted = QuoteIdent(table);
  const Conversion conv = Convert(c.name, from, CanonicalType(c.type), c.type, ProcessTimeZone());
  if (!conv.repeatedKey.empty()) {
    Statement& s = out->emplace_back();
    s.does = base::Sprintf("check that no value of column %q repeats a key within one object", c.name);
    s.sql = "SELECT " + Refusal(col, kRepeatedKeyMark) + " FROM " + quoted + " WHERE " + conv.repeatedKey + " LIMIT 1";
    s.checkSql = "SELECT count(*) FROM " + quoted + " WHERE " + conv.repeatedKey;
    s.checkCounts = base::Sprintf("values of %q that repeat a key within one object, which jsonb keeps once", c.name);
  }
  Statement& s = out->emplace_back();
  s.does = base::Sprintf("change the type of column %q from %s to %s", c.name, from, c.type);
  s.note = conv.note;
  s.typeOf = c.name;
  if (conv.exact) {
    s.sql = AlterColumn(table, c, "TYPE " + c.type + " USING " + conv.cast);
    if (conv.repeatedKey.empty() && JsonLike(ParseType(CanonicalType(c.type)).base) && !JsonLike(ParseType(from).base)) {
      // A text that is no JSON fails the cast (the check too, with the value in its error).
      s.checkSql = "SELECT count(*) FROM " + quoted + " WHERE " + col + " IS NOT NULL AND " + conv.cast + " IS NULL";
      s.checkCounts = base::Sprintf("values of %q that are not JSON", c.name);
    }
    return;
  }
  s.sql = AlterColumn(table, c, "TYPE " + c.type + " USING CASE WHEN " + conv.fits + " THEN " + conv.cast + " ELSE " +
                                    Refusal(col, kRefusedMark) + "::text::" + c.type + " END");
  s.checkSql = "SELECT count(*) FROM " + quoted + " WHERE NOT (" + conv.fits + ")";
  s.checkCounts = base::Sprintf("values of %q that would not come back the same as %s", c.name, c.type);
}

// The key columns that differ from the schema, in words (they are never altered).
void KeyColumnWarnings(const Column& c, const CatalogColumn& hc, std::vector<std::string>* warnings) {
  const std::string type = CanonicalType(c.type);
  if (type != hc.type) {
    warnings->push_back(base::Sprintf("key column %q is %s, the record says %s; key columns are not altered", c.name,
                                      hc.type, type));
  }
  const bool sequence = hc.defaultValue && !hc.defaultValue->constant && hc.defaultValue->text.starts_with("nextval");
  if (c.autoIncrement && !sequence) {
    warnings->push_back(base::Sprintf("key column %q takes no numbers from a sequence, the record numbers its rows; key "
                                      "columns are not altered",
                                      c.name));
  } else if (!c.autoIncrement && !SameDefault(c, hc.defaultValue)) {
    warnings->push_back(base::Sprintf("key column %q has another default than the record's; key columns are not altered",
                                      c.name));
  }
  if (c.comment != hc.comment) {
    warnings->push_back(base::Sprintf("key column %q has another comment than the record's; key columns are not altered",
                                      c.name));
  }
}

// The check that tells an ADD PRIMARY KEY or a UNIQUE index over existing columns will fail.
std::string RepeatsSql(const std::string& table, const std::vector<std::string>& columns, bool nullsCount) {
  std::string list, nulls;
  for (const std::string& col : columns) {
    list += (list.empty() ? "" : ", ") + QuoteIdent(col);
    nulls += (nulls.empty() ? "" : " OR ") + QuoteIdent(col) + " IS NULL";
  }
  const std::string from = " FROM " + QuoteIdent(table);
  const std::string repeats = "(SELECT coalesce(sum(n), 0) FROM (SELECT count(*) AS n" + from +
                              (nullsCount ? "" : " WHERE NOT (" + nulls + ")") + " GROUP BY " + list +
                              " HAVING count(*) > 1) r)";
  return nullsCount ? "SELECT (SELECT count(*)" + from + " WHERE " + nulls + ") + " + repeats : "SELECT " + repeats;
}

CatalogColumn CatalogForm(const Column& c) {
  CatalogColumn out;
  out.name = c.name;
  out.type = CanonicalType(c.type);
  out.notNull = c.notNull || c.primaryKey;
  if (c.autoIncrement) {
    out.defaultValue = StoredDefault{false, "nextval"};
  } else if (c.defaultSQL) {
    out.defaultValue = StoredDefault{true, c.defaultForm.value};
  }
  out.comment = c.comment;
  return out;
}

std::string DefaultText(const StoredDefault& d) { return d.constant ? base::Sprintf("%q", d.text) : d.text; }

}  // namespace

std::vector<std::string> SqlOf(const std::vector<Statement>& statements) {
  std::vector<std::string> out;
  for (const Statement& s : statements) out.push_back(s.sql);
  return out;
}

base::Result<TablePlan> Plan(const TableSchema& want, const Catalog& catalog) {
  const std::string& table = want.table;
  const std::string& schema = catalog.SchemaOf(table);
  auto usedElsewhere = [&](const Index& ix) -> base::Error {
    auto it = catalog.indexes.find(ix.name);
    if (it != catalog.indexes.end() && it->second.table == table) return {};
    if (catalog.Taken(schema, ix.name)) {
      return base::Errorf("table %s: index name %q is already used by another relation of schema %s", table, ix.name,
                          schema);
    }
    return {};
  };

  TablePlan plan;
  auto add = [&](std::string sql, std::string does) -> Statement& {
    plan.statements.push_back(Statement{std::move(sql), std::move(does), "", "", "", "", "", ""});
    return plan.statements.back();
  };

  const CatalogTable* have = catalog.FindTable(table);
  if (have == nullptr) {
    if (auto found = catalog.Resolve(table)) {
      const std::string where = found->schema == schema ? "" : " (in schema " + found->schema + ")";
      return base::Errorf("table %s: a relation of that name exists and is not a table%s", table, where);
    }
    if (schema.empty()) {
      return base::Errorf("table %s: the search path holds no schema this role may use, so there is none to create "
                          "it in",
                          table);
    }
    // A schema that search_path names but the role may not use is not searched today; once the
    // role may use it, a table created now would hide the one there from the service's queries.
    for (const std::string& hidden : catalog.hidden) {
      if (!catalog.Taken(hidden, table)) continue;
      return base::Errorf("table %s: creating it in schema %s would hide %s.%s, which the search path names after "
                          "it (this role may not use schema %s): grant the role USAGE on schema %s, or take %s off "
                          "the search path",
                          table, schema, hidden, table, hidden, hidden, hidden);
    }
    for (const Index& ix : want.indexes) {
      if (base::Error err = usedElsewhere(ix)) return err;
    }
    std::vector<std::string> create = CreateStatements(want);
    for (size_t i = 0; i < create.size(); ++i) {
      add(create[i], i == 0 ? "create the table" : i <= want.indexes.size() ? "create an index" : "comment a column");
    }
    if (!catalog.mayCreate) {
      plan.statements.front().willFail =
          base::Sprintf("will fail: the role may not create tables in schema %s (it lacks the CREATE privilege)", schema);
    }
    return plan;
  }

  const std::string quoted = QuoteIdent(table);
  std::vector<const CatalogIndex*> indexes = catalog.IndexesOf(table);
  const CatalogIndex* key = PrimaryOf(indexes);
  std::set<std::string> gone;  // indexes this plan drops or renames

  // A key on other columns goes first: its columns may be altered below only once it is gone.
  const bool keyDiffers = key != nullptr && !want.primaryKey.empty() && !KeyIs(*key, want.primaryKey);
  if (keyDiffers) {
    add(Alter(table, "DROP CONSTRAINT " + QuoteIdent(key->constraintName)), "drop the primary key")
        .drops = base::Sprintf("the primary key %q on %s; the record keys the table on %s", key->constraintName,
                               KeyList(key->columns), KeyList(want.primaryKey));
    gone.insert(key->name);
  }

  for (const Column& c : want.columns) {
    const CatalogColumn* hc = have->Find(c.name);
    if (hc == nullptr) {
      Statement& s = add(Alter(table, "ADD COLUMN " + ColumnDefinition(c)), base::Sprintf("add column %q", c.name));
      if (c.notNull && !c.defaultSQL) {
        s.checkSql = "SELECT count(*) FROM " + quoted;
        s.checkCounts = base::Sprintf("the new column %q is NOT NULL and has no default", c.name);
      }
      if (c.comment) add(CommentStatement(table, c), base::Sprintf("comment column %q", c.name));
      continue;
    }
    if (c.primaryKey) {
      KeyColumnWarnings(c, *hc, &plan.warnings);
      continue;
    }
    const std::string type = CanonicalType(c.type);
    const bool typeDiffers = type != hc->type;
    if (typeDiffers) {
      if (hc->defaultValue) {
        Statement& s = add(AlterColumn(table, c, "DROP DEFAULT"), base::Sprintf("drop the default of column %q", c.name));
        if (!c.defaultSQL) s.drops = base::Sprintf("the default of %q (%s)", c.name, DefaultText(*hc->defaultValue));
      }
      TypeChange(table, c, hc->type, &plan.statements);
    }
    if (c.notNull != hc->notNull) {
      Statement& s = add(AlterColumn(table, c, c.notNull ? "SET NOT NULL" : "DROP NOT NULL"),
                         base::Sprintf("%s NOT NULL of column %q", c.notNull ? "set" : "drop", c.name));
      if (c.notNull) {
        s.checkSql = "SELECT count(*) FROM " + quoted + " WHERE " + QuoteIdent(c.name) + " IS NULL";
        s.checkCounts = base::Sprintf("NULL in %q", c.name);
      } else {
        s.drops = base::Sprintf("NOT NULL of %q", c.name);
      }
    }
    // A type change dropped the default: it is set again whatever it was.
    const bool defaultDiffers = typeDiffers ? c.defaultSQL.has_value() : !SameDefault(c, hc->defaultValue);
    if (defaultDiffers) {
      Statement& s = add(AlterColumn(table, c, c.defaultSQL ? "SET DEFAULT " + *c.defaultSQL : "DROP DEFAULT"),
                         base::Sprintf("%s the default of column %q", c.defaultSQL ? "set" : "drop", c.name));
      if (!c.defaultSQL && hc->defaultValue) {
        s.drops = base::Sprintf("the default of %q (%s)", c.name, DefaultText(*hc->defaultValue));
      }
    }
    if (c.comment != hc->comment) {
      if (c.comment) {
        add(CommentStatement(table, c), base::Sprintf("comment column %q", c.name));
      } else {
        add("COMMENT ON COLUMN " + quoted + "." + QuoteIdent(c.name) + " IS NULL",
            base::Sprintf("remove the comment of column %q", c.name))
            .drops = base::Sprintf("the comment of %q", c.name);
      }
    }
  }

  if ((key == nullptr || keyDiffers) && !want.primaryKey.empty()) {
    Statement& s = add(Alter(table, "ADD PRIMARY KEY " + KeyList(want.primaryKey)), "add the primary key");
    const bool allThere = std::all_of(want.primaryKey.begin(), want.primaryKey.end(),
                                      [&](const std::string& k) { return have->Find(k) != nullptr; });
    s.checkSql = allThere ? RepeatsSql(table, want.primaryKey, true) : "SELECT count(*) FROM " + quoted;
    s.checkCounts = allThere ? base::Sprintf("NULL or repeated values in the key %s", KeyList(want.primaryKey))
                             : base::Sprintf("NULL in a new column of the key %s", KeyList(want.primaryKey));
  }
  for (const CatalogIndex* ix : indexes) {
    if (!UndeclaredUnique(*ix, want)) continue;
    add(Alter(table, "DROP CONSTRAINT " + QuoteIdent(ix->constraintName)), "drop a UNIQUE constraint")
        .drops = base::Sprintf("the UNIQUE constraint %q on %q, which the record does not declare", ix->constraintName,
                               *ix->columns[0]);
    gone.insert(ix->name);
  }
  for (const Column& c : want.columns) {
    if (c.unique && have->Find(c.name) != nullptr && !HasSingleUnique(indexes, c.name)) {
      add(Alter(table, "ADD CONSTRAINT " + QuoteIdent(UniqueConstraintName(table, c.name)) + " UNIQUE (" +
                           QuoteIdent(c.name) + ")"),
          base::Sprintf("add the UNIQUE constraint of column %q", c.name));
    }
  }
  std::set<std::string> named;  // names this plan gives
  for (const Index& ix : want.indexes) {
    auto it = catalog.indexes.find(ix.name);
    if (it != catalog.indexes.end() && it->second.table == table && gone.count(ix.name) == 0) {
      if (SameIndex(it->second, ix)) continue;
      const std::string aside = AsideName(ix.name, schema, catalog, named);
      named.insert(aside);
      // An index name is looked up along the search path: named with its schema when another
      // relation of that name comes first.
      const auto found = catalog.Resolve(ix.name);
      const std::string name = (found && found->schema != schema ? QuoteIdent(schema) + "." : "") + QuoteIdent(ix.name);
      add("ALTER INDEX " + name + " RENAME TO " + QuoteIdent(aside),
          base::Sprintf("move the index %q aside", ix.name))
          .note = base::Sprintf("the index %q (%s) is not the record's (%son %s); it stays, as %q", ix.name,
                                DescribeIndex(it->second), ix.unique ? "UNIQUE " : "", KeyList(ix.columns), aside);
    } else if (gone.count(ix.name) == 0) {
      if (base::Error err = usedElsewhere(ix)) return err;
    }
    Statement& s = add(CreateIndexStatement(table, ix), base::Sprintf("create the index %q", ix.name));
    const bool allThere = std::all_of(ix.columns.begin(), ix.columns.end(),
                                      [&](const std::string& k) { return have->Find(k) != nullptr; });
    if (ix.unique && allThere) {
      s.checkSql = RepeatsSql(table, ix.columns, false);
      s.checkCounts = base::Sprintf("repeated values of %s", KeyList(ix.columns));
    }
  }
  if (!have->mayAlter && !plan.statements.empty()) {
    plan.statements.front().willFail = base::Sprintf(
        "will fail: only the owner of table %s (role %s) or a member of that role may change it", table, have->owner);
  }
  return plan;
}

void ApplyToCatalog(const TableSchema& want, Catalog* catalog) {
  const std::string& table = want.table;
  const std::string schema = catalog->SchemaOf(table);
  std::map<std::string, char>& relations = catalog->relations[schema];
  CatalogTable& t = catalog->tables[table];
  t.name = table;
  t.schema = schema;
  relations[table] = 'r';
  for (const Column& c : want.columns) {
    CatalogColumn* existing = nullptr;
    for (CatalogColumn& hc : t.columns) {
      if (hc.name == c.name) existing = &hc;
    }
    if (existing == nullptr) {
      t.columns.push_back(CatalogForm(c));
    } else if (!c.primaryKey) {
      *existing = CatalogForm(c);
    }
  }
  auto erase = [&](const std::string& name) {
    catalog->indexes.erase(name);
    relations.erase(name);
  };
  std::set<std::string> gone;
  const CatalogIndex* key = PrimaryOf(catalog->IndexesOf(table));
  if (key != nullptr && !want.primaryKey.empty() && !KeyIs(*key, want.primaryKey)) {
    gone.insert(key->name);
    erase(std::string(key->name));
    key = nullptr;
  }
  if (key == nullptr && !want.primaryKey.empty()) {
    CatalogIndex pk{table + "_pkey", table, true, true, 'p', table + "_pkey", {}, false, true, "btree"};
    for (const std::string& k : want.primaryKey) pk.columns.push_back(k);
    catalog->indexes[pk.name] = pk;
    relations[pk.name] = 'i';
  }
  std::vector<std::string> dropped;
  for (const CatalogIndex* ix : catalog->IndexesOf(table)) {
    if (UndeclaredUnique(*ix, want)) dropped.push_back(ix->name);
  }
  for (const std::string& name : dropped) {
    gone.insert(name);
    erase(name);
  }
  for (const Column& c : want.columns) {
    if (c.unique && !HasSingleUnique(catalog->IndexesOf(table), c.name)) {
      std::string name = UniqueConstraintName(table, c.name);
      catalog->indexes[name] = CatalogIndex{name, table, true, false, 'u', name, {c.name}, false, true, "btree"};
      relations[name] = 'i';
    }
  }
  std::set<std::string> named;
  for (const Index& ix : want.indexes) {
    auto it = catalog->indexes.find(ix.name);
    if (it != catalog->indexes.end()) {
      if (it->second.table != table || SameIndex(it->second, ix)) continue;
      // Moved aside under the name the plan gave it (computed on the catalog as it was).
      CatalogIndex moved = it->second;
      erase(ix.name);
      moved.name = AsideName(ix.name, schema, *catalog, named);
      named.insert(moved.name);
      catalog->indexes[moved.name] = moved;
      relations[moved.name] = 'i';
    }
    CatalogIndex out{ix.name, table, ix.unique, false, 0, "", {}, false, true, "btree"};
    for (const std::string& col : ix.columns) out.columns.push_back(col);
    catalog->indexes[ix.name] = out;
    relations[ix.name] = 'i';
  }
}

base::Result<std::unique_ptr<MigrationRun>> MigrationRun::Open(std::shared_ptr<DB> db, Options options) {
  // Every connection sends UTF-8; a database that cannot store it would refuse (or, in its
  // own encoding, garble) the comments of every table, so it is refused once, up front.
  const std::string encoding = db->ServerEncoding();
  if (!encoding.empty() && encoding != "UTF8" && encoding != "SQL_ASCII") {
    return base::Errorf("the database's encoding is %s, which cannot hold the tables' comments (Chinese text): "
                        "migrate into a database created with ENCODING 'UTF8'",
                        encoding);
  }
  std::unique_ptr<MigrationRun> run(new MigrationRun(db, options));
  if (options.statementTimeout.count() > 0) {
    // A table's statement may first wait for its lock, then work.
    run->bound_ = options.statementTimeout + options.tableLockTimeout;
    db->BoundStatements(run->bound_);
  }
  if (!options.planOnly) {
    MigrationLock::Options lockOptions;
    lockOptions.wait = options.lockWait;
    lockOptions.interrupt = options.interrupt;
    if (options.onWait) {
      lockOptions.onWait = [&options](const std::vector<LockHolder>& holders, milliseconds waited) {
        options.onWait(base::Sprintf("waiting for the migration lock, held by %s (waited %v of %v)",
                                     DescribeHolders(holders), std::chrono::duration_cast<std::chrono::seconds>(waited),
                                     options.lockWait));
      };
    }
    auto lock = MigrationLock::Take(db, lockOptions);
    if (!lock.ok()) return lock.error();
    run->lock_ = std::move(*lock);
  }
  auto catalog = ReadCatalog(*run->db_);
  if (!catalog.ok()) {  // the destructor releases the lock
    if (run->Interrupted()) return base::Error::Wrap("interrupted", ErrInterrupted());
    return catalog.error();
  }
  run->catalog_ = std::move(*catalog);
  return run;
}

MigrationRun::~MigrationRun() { Close(); }

void MigrationRun::Close() {
  if (lock_) lock_->Release();
  if (bound_.count() > 0) db_->BoundStatements(std::chrono::milliseconds(0));
  bound_ = std::chrono::milliseconds(0);
}

std::string MigrationRun::Limits(milliseconds lockTimeout) const {
  std::string out = "SET LOCAL lock_timeout = " + std::to_string(lockTimeout.count()) + "; ";
  if (bound_.count() > 0) out += "SET LOCAL statement_timeout = " + std::to_string(bound_.count()) + "; ";
  return out;
}

bool MigrationRun::Interrupted() const {
  return options_.interrupt != nullptr && options_.interrupt->load(std::memory_order_relaxed);
}

void MigrationRun::ForetellViews(const std::string& table, std::vector<Statement>& statements) {
  std::vector<std::string> columns;
  for (const Statement& s : statements) {
    if (!s.typeOf.empty()) columns.push_back(s.typeOf);
  }
  if (columns.empty()) return;
  auto views = DependentViews(*db_, catalog_.SchemaOf(table), table, columns);
  if (!views.ok()) return;  // the statements will tell
  for (Statement& s : statements) {
    auto it = s.typeOf.empty() || !s.willFail.empty() ? views->end() : views->find(s.typeOf);
    if (it == views->end()) continue;
    std::string names;
    for (const std::string& v : it->second) names += (names.empty() ? "" : ", ") + v;
    const bool one = it->second.size() == 1;
    s.willFail = base::Sprintf("will fail: %s %s %s on column %q, and PostgreSQL changes no column type under a "
                               "view (drop the view, migrate, create it again)",
                               one ? "the view" : "the views", names, one ? "depends" : "depend", s.typeOf);
  }
}

void MigrationRun::CheckRows(std::vector<Statement>& statements) {
  const std::string limits = Limits(std::min(options_.tableLockTimeout, options_.tableLockWait));
  for (Statement& s : statements) {
    if (s.checkSql.empty() || !s.willFail.empty()) continue;  // foretold by the catalog already
    auto rows = db_->Rows({limits + s.checkSql, "plan check"});
    if (!rows.ok()) {
      // The rows themselves refused the check (a value the new type cannot take): the
      // statement will refuse them too. Otherwise the check could not be made.
      const base::Error& err = rows.error();
      const bool unknown = err.Is(ErrLockNotAvailable()) || err.Is(ErrCanceled()) || err.Is(ErrConnectionLost());
      s.willFail = base::Sprintf(unknown ? "may fail (the rows could not be checked: %v)" : "will fail: %v", err);
      continue;
    }
    const std::string n = !rows->empty() && !rows->front().empty() ? rows->front()[0].value_or("0") : "0";
    if (n != "0") s.willFail = "will fail on " + n + (n == "1" ? " row: " : " rows: ") + s.checkCounts;
  }
}

base::Error MigrationRun::Apply(const std::string& table, const std::vector<Statement>& statements) {
  const std::string name = "migrate " + table;
  const auto start = std::chrono::steady_clock::now();
  auto waited = [&] { return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start); };
  // Each try waits for the lock no longer than a try may, nor than what is left of the wait.
  const milliseconds tryFor = std::min(options_.tableLockTimeout, options_.tableLockWait);
  for (int tries = 1;; ++tries) {
    const milliseconds left = std::max(milliseconds(1), std::min(tryFor, options_.tableLockWait - waited()));
    const Query limits{Limits(left), "table limits"};
    base::Error err = db_->Transact([&](Tx& tx) -> base::Error {
      // The client library reopens a broken connection at BEGIN: a session without the lock.
      if (lock_) {
        if (base::Error e = lock_->Check(tx)) return e;
      }
      if (base::Error e = tx.Exec(limits)) return e;
      for (const Statement& s : statements) {
        if (base::Error e = tx.Exec({s.sql, name})) return base::Errorf("%s: %w", s.does, e);
      }
      return {};
    });
    if (lock_) err = lock_->Failed(err);
    if (!err || !err.Is(ErrLockNotAvailable()) || Interrupted()) return err;
    if (waited() + options_.tableLockPause >= options_.tableLockWait) {
      return base::Errorf("could not lock the table within %v (%d %s of %v), held by %s: %w", options_.tableLockWait,
                          tries, tries == 1 ? "try" : "tries", tryFor, DescribeHolders(TableLockHolders(*db_, table)),
                          err);
    }
    if (tries == 1 && options_.onWait) {
      options_.onWait(base::Sprintf("table %s: waiting for its lock, held by %s (a try every %v, for up to %v)", table,
                                    DescribeHolders(TableLockHolders(*db_, table)), tryFor + options_.tableLockPause,
                                    options_.tableLockWait));
    }
    // The pause lets the reads that queued behind the try through; it ends early when the
    // run is interrupted.
    const auto resume = std::chrono::steady_clock::now() + options_.tableLockPause;
    while (std::chrono::steady_clock::now() < resume && !Interrupted()) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(milliseconds(50),
                                                                                resume - std::chrono::steady_clock::now()));
    }
    if (Interrupted()) return err;
  }
}

namespace {

// A type change's refusal, as the server words it (a cast of our marked text to integer),
// in our words; other errors as they are.
base::Error Reword(const base::Error& err) {
  const std::string& text = err.Message();
  struct Refusal {
    const char* mark;
    const char* why;
  };
  static constexpr Refusal kRefusals[] = {
      {kRefusedMark, "would not come back the same (out of range, cut, rounded or reformatted)"},
      {kRepeatedKeyMark, "repeats a key within one object, of which jsonb would keep only the last"},
  };
  for (const Refusal& r : kRefusals) {
    const std::string mark = std::string("\"") + r.mark;
    size_t at = text.find(mark);
    size_t end = text.rfind('"');
    if (at == std::string::npos || end <= at) continue;
    // "change the type of column "c" from F to T: ERROR:  invalid input syntax ...": the words
    // before the server's.
    size_t words = text.rfind(": ERROR:", at);
    std::string does = words == std::string::npos ? "" : text.substr(0, words) + ": ";
    std::string value = text.substr(at + mark.size(), end - at - mark.size());
    // The server sends at most kRefusedLength characters of the value.
    const auto characters = std::count_if(value.begin(), value.end(), [](char c) { return (c & 0xC0) != 0x80; });
    return base::Error::Wrap(does + "the stored value '" + value + (characters >= kRefusedLength ? "...'" : "'") + " " +
                                 r.why + "; the table was left as it was",
                             err);
  }
  return err;
}

}  // namespace

TableOutcome MigrationRun::Migrate(const TableSchema& want) {
  TableOutcome out;
  auto fail = [&out](base::Error err) {
    out.state = TableOutcome::State::kFailed;
    out.error = std::move(err);
    return out;
  };
  if (Interrupted()) {
    out.state = TableOutcome::State::kSkipped;
    out.error = base::Error::Wrap("not migrated: the run was interrupted", ErrInterrupted());
    return out;
  }
  if (lock_) {
    // The first table to find the session gone fails with why; the tables after it are not
    // reached (nothing is sent for them).
    const bool lostBefore = lock_->lost();
    if (base::Error err = lock_->Check()) {
      if (!lostBefore) return fail(err);
      out.state = TableOutcome::State::kSkipped;
      out.error = base::Error::Wrap("not reached: the run stopped at an earlier table, when it lost the database session "
                                    "that held the migration lock",
                                    ErrMigrationLockLost());
      return out;
    }
  }
  out.schema = catalog_.SchemaOf(want.table);
  auto plan = Plan(want, catalog_);
  if (!plan.ok()) return fail(plan.error());
  out.statements = std::move(plan->statements);
  out.warnings = std::move(plan->warnings);
  if (out.statements.empty()) return out;
  const bool creating = catalog_.FindTable(want.table) == nullptr;
  if (options_.planOnly) {
    if (!creating) {
      ForetellViews(want.table, out.statements);
      CheckRows(out.statements);
    }
  } else if (base::Error err = Apply(want.table, out.statements)) {
    // Cancelled, or its tries cut short: either way its transaction was rolled back.
    if (Interrupted()) return fail(base::Error::Wrap("interrupted; the table was left as it was", ErrInterrupted()));
    return fail(Reword(err));
  }
  ApplyToCatalog(want, &catalog_);
  out.state = creating ? TableOutcome::State::kCreated : TableOutcome::State::kUpdated;
  return out;
}

}  // namespace orm
