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
// What a refused value of a type change starts with, inside the server's error.
constexpr const char* kRefusedMark = "kwil-refused:";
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
std::string AsideName(const std::string& name, const Catalog& catalog, const std::set<std::string>& taken) {
  for (int n = 1;; ++n) {
    const std::string suffix = n == 1 ? "_old" : "_old" + std::to_string(n);
    std::string base = name.substr(0, std::min(name.size(), kMaxIdentifier - suffix.size()));
    const std::string candidate = base + suffix;
    if (catalog.relations.count(candidate) == 0 && taken.count(candidate) == 0) return candidate;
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

// Whether a plain cast from `from` to `to` (both as format_type writes them) gives back every
// value unchanged, or refuses it (JSON from text refuses what is not JSON).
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

// The condition under which a value of "c" (of type `from`) survives the change to `to`.
std::string FitsCondition(const std::string& column, const std::string& from, const std::string& to) {
  const std::string c = QuoteIdent(column);
  const std::string back = "(" + c + "::" + to + ")";
  if (EqualityTells(from)) return c + " IS NULL OR " + back + "::" + from + " = " + c;
  return c + " IS NULL OR " + back + "::text = " + c + "::text";
}

// The type change of `c` from `from`: a plain cast where it is exact, else a conversion that
// makes the statement fail (with the value in its error) on a value that would change.
Statement TypeChange(const std::string& table, const Column& c, const std::string& from) {
  Statement s;
  s.does = base::Sprintf("change the type of column %q from %s to %s", c.name, from, c.type);
  const std::string col = QuoteIdent(c.name);
  const std::string cast = col + "::" + c.type;
  const bool exact = ExactCast(from, CanonicalType(c.type));
  if (exact) {
    s.sql = AlterColumn(table, c, "TYPE " + c.type + " USING " + cast);
    if (JsonLike(ParseType(CanonicalType(c.type)).base) && !JsonLike(ParseType(from).base)) {
      s.checkSql = "SELECT count(*) FROM " + QuoteIdent(table) + " WHERE " + col + " IS NOT NULL AND " + cast + " IS NULL";
      s.checkCounts = base::Sprintf("values of %q that are not JSON", c.name);
    }
    return s;
  }
  const std::string fits = FitsCondition(c.name, from, c.type);
  // A text that is no number cannot become one: the cast fails with the text in its error.
  const std::string refuse = "('" + std::string(kRefusedMark) + "' || translate(left(" + col + "::text, " +
                             std::to_string(kRefusedLength) + "), E'\\n\\r\\t', '   '))::integer::text::" + c.type;
  s.sql = AlterColumn(table, c, "TYPE " + c.type + " USING CASE WHEN " + fits + " THEN " + cast + " ELSE " + refuse + " END");
  s.checkSql = "SELECT count(*) FROM " + QuoteIdent(table) + " WHERE NOT (" + fits + ")";
  s.checkCounts = base::Sprintf("values of %q that would not come back the same as %s", c.name, c.type);
  return s;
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
  auto usedElsewhere = [&](const Index& ix) -> base::Error {
    auto it = catalog.indexes.find(ix.name);
    if (it != catalog.indexes.end() && it->second.table == table) return {};
    if (it != catalog.indexes.end() || catalog.relations.count(ix.name) > 0) {
      return base::Errorf("table %s: index name %q is already used by another relation", table, ix.name);
    }
    return {};
  };

  TablePlan plan;
  auto add = [&](std::string sql, std::string does) -> Statement& {
    plan.statements.push_back(Statement{std::move(sql), std::move(does), "", "", "", "", ""});
    return plan.statements.back();
  };

  const CatalogTable* have = catalog.FindTable(table);
  if (have == nullptr) {
    if (catalog.relations.count(table) > 0) {
      return base::Errorf("table %s: a relation of that name exists and is not a table", table);
    }
    for (const Index& ix : want.indexes) {
      if (base::Error err = usedElsewhere(ix)) return err;
    }
    std::vector<std::string> create = CreateStatements(want);
    for (size_t i = 0; i < create.size(); ++i) {
      add(create[i], i == 0 ? "create the table" : i <= want.indexes.size() ? "create an index" : "comment a column");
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
      plan.statements.push_back(TypeChange(table, c, hc->type));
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
      const std::string aside = AsideName(ix.name, catalog, named);
      named.insert(aside);
      add("ALTER INDEX " + QuoteIdent(ix.name) + " RENAME TO " + QuoteIdent(aside),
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
  return plan;
}

void ApplyToCatalog(const TableSchema& want, Catalog* catalog) {
  const std::string& table = want.table;
  CatalogTable& t = catalog->tables[table];
  t.name = table;
  catalog->relations[table] = 'r';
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
    catalog->relations.erase(name);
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
    catalog->relations[pk.name] = 'i';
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
      catalog->relations[name] = 'i';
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
      moved.name = AsideName(ix.name, *catalog, named);
      named.insert(moved.name);
      catalog->indexes[moved.name] = moved;
      catalog->relations[moved.name] = 'i';
    }
    CatalogIndex out{ix.name, table, ix.unique, false, 0, "", {}, false, true, "btree"};
    for (const std::string& col : ix.columns) out.columns.push_back(col);
    catalog->indexes[ix.name] = out;
    catalog->relations[ix.name] = 'i';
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
}

bool MigrationRun::Interrupted() const {
  return options_.interrupt != nullptr && options_.interrupt->load(std::memory_order_relaxed);
}

void MigrationRun::CheckRows(std::vector<Statement>& statements) {
  const std::string limits = "SET LOCAL lock_timeout = " + std::to_string(options_.tableLockTimeout.count()) + "; ";
  for (Statement& s : statements) {
    if (s.checkSql.empty()) continue;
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
  const Query lockTimeout{"SET LOCAL lock_timeout = " + std::to_string(options_.tableLockTimeout.count()),
                          "table lock timeout"};
  const auto start = std::chrono::steady_clock::now();
  for (int tries = 1;; ++tries) {
    base::Error err = db_->Transact([&](Tx& tx) -> base::Error {
      // The client library reopens a broken connection at BEGIN: a session without the lock.
      if (lock_) {
        if (base::Error e = lock_->Check(tx)) return e;
      }
      if (base::Error e = tx.Exec(lockTimeout)) return e;
      for (const Statement& s : statements) {
        if (base::Error e = tx.Exec({s.sql, name})) return base::Errorf("%s: %w", s.does, e);
      }
      return {};
    });
    if (lock_) err = lock_->Failed(err);
    if (!err || !err.Is(ErrLockNotAvailable()) || Interrupted()) return err;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited + options_.tableLockPause + options_.tableLockTimeout > options_.tableLockWait) {
      return base::Errorf("could not lock the table within %v (%d tries of %v), held by %s: %w", options_.tableLockWait,
                          tries, options_.tableLockTimeout, DescribeHolders(TableLockHolders(*db_, table)), err);
    }
    if (tries == 1 && options_.onWait) {
      options_.onWait(base::Sprintf("table %s: waiting for its lock, held by %s (a try every %v, for up to %v)", table,
                                    DescribeHolders(TableLockHolders(*db_, table)),
                                    options_.tableLockTimeout + options_.tableLockPause, options_.tableLockWait));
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
  const std::string mark = std::string("\"") + kRefusedMark;
  size_t at = text.find(mark);
  size_t end = text.rfind('"');
  if (at == std::string::npos || end <= at) return err;
  // "change the type of column "c" from F to T: ERROR:  invalid input syntax ...": the words
  // before the server's.
  size_t words = text.rfind(": ERROR:", at);
  std::string does = words == std::string::npos ? "" : text.substr(0, words) + ": ";
  std::string value = text.substr(at + mark.size(), end - at - mark.size());
  // The server sends at most kRefusedLength characters of the value.
  const auto characters = std::count_if(value.begin(), value.end(), [](char c) { return (c & 0xC0) != 0x80; });
  return base::Error::Wrap(does + "the stored value '" + value + (characters >= kRefusedLength ? "...'" : "'") +
                               " would not come back the same (cut, rounded or reformatted); the table was left as it was",
                           err);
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
    if (base::Error err = lock_->Check()) return fail(err);
  }
  auto plan = Plan(want, catalog_);
  if (!plan.ok()) return fail(plan.error());
  out.statements = std::move(plan->statements);
  out.warnings = std::move(plan->warnings);
  if (out.statements.empty()) return out;
  const bool creating = catalog_.FindTable(want.table) == nullptr;
  if (options_.planOnly) {
    if (!creating) CheckRows(out.statements);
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
