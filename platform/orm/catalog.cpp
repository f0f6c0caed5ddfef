/*
 * Reads PostgreSQL's system catalog in one transaction into a Catalog value, then answers name
 * lookups from that value without asking the server again. ReadCatalog loads in a fixed order: the
 * search path, then relations, columns and indexes. Each step filters its rows by what earlier
 * ones stored, so moving a step up would drop rows that belong. Values arrive as optional text and
 * pass through small helpers that turn nulls and booleans into plain values. Stored defaults are
 * parsed apart, into constants or expressions.
 */
#include "platform/orm/catalog.h"

#include <algorithm>
#include <cstdlib>

#include "platform/base/format.h"
#include "platform/orm/ddl.h"
#include "platform/orm/text_format.h"

namespace orm {
namespace {

// The schemas search_path names (a quoted name's quotes dropped, "$user" as the role's name),
// whether or not they exist and the role may use them.
const std::string kNamedSchemas =
    "(SELECT CASE WHEN s = '$user' THEN current_user::text ELSE s END FROM (SELECT btrim(btrim(x), '\"') AS s "
    "FROM unnest(string_to_array(current_setting('search_path'), ',')) AS x) q)";

// The reading transaction's settings, then the effective search path in order, with whether
// the role may create tables in its first schema. (The queries name their schemas in SQL:
// given as a parameter, they made the read slower by half.)
const char* const kReadSettings =
    "SET LOCAL TimeZone = 'UTC'; SET LOCAL DateStyle = 'ISO, YMD'; "
    "SET LOCAL standard_conforming_strings = on; SET LOCAL lock_timeout = %d; "
    "SELECT s, coalesce(has_schema_privilege(current_schema(), 'CREATE'), false) "
    "FROM unnest(current_schemas(false)) WITH ORDINALITY AS p(s, i) ORDER BY i";

// Defaults are deparsed without naming their table (relid 0): naming it would lock the table,
// and a long transaction of a running server holding it would stall the whole read. Only
// generated columns refer to other columns; their expressions are left out.
const Query kColumns{
    "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
    "CASE WHEN a.attgenerated = '' THEN pg_get_expr(d.adbin, 0) END, col_description(c.oid, a.attnum), n.nspname "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
    "LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum "
    "WHERE n.nspname = ANY(current_schemas(false)) AND c.relkind IN ('r', 'p') "
    "ORDER BY n.nspname, c.relname, a.attnum",
    "catalog.columns"};

// One row comes back per index position, ordered by position, so that the reader can append
// columns as they arrive. An expression has attnum 0 and joins no attribute, which leaves its name
// null. The contype filter matters because a foreign key also records the index it relies on, and
// a self-referencing one would double the rows.
const Query kIndexes{
    "SELECT ic.relname, tc.relname, ix.indisunique, ix.indisprimary, "
    "coalesce(con.contype::text, ''), coalesce(con.conname::text, ''), k.ord, a.attname, "
    "ix.indpred IS NOT NULL, ix.indisvalid, am.amname, n.nspname "
    "FROM pg_index ix "
    "JOIN pg_class ic ON ic.oid = ix.indexrelid "
    "JOIN pg_am am ON am.oid = ic.relam "
    "JOIN pg_class tc ON tc.oid = ix.indrelid "
    "JOIN pg_namespace n ON n.oid = ic.relnamespace "
    "LEFT JOIN pg_constraint con ON con.conindid = ix.indexrelid AND con.conrelid = ix.indrelid "
    "AND con.contype IN ('p', 'u') "
    "CROSS JOIN LATERAL unnest(ix.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
    "LEFT JOIN pg_attribute a ON a.attrelid = ix.indrelid AND a.attnum = k.attnum AND k.attnum > 0 "
    "WHERE n.nspname = ANY(current_schemas(false)) "
    "ORDER BY ic.relname, k.ord",
    "catalog.indexes"};

// The relations of the path's schemas and of those search_path names but the role may not use;
// with a table, its owner and whether the role may alter it.
const Query kRelations{
    "SELECT c.relname, c.relkind::text, n.nspname, "
    "CASE WHEN c.relkind IN ('r', 'p') THEN pg_get_userbyid(c.relowner) END, "
    "CASE WHEN c.relkind IN ('r', 'p') THEN pg_has_role(c.relowner, 'USAGE') END "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = ANY(current_schemas(false)) OR n.nspname IN " + kNamedSchemas,
    "catalog.relations"};

// Null and absent fields both read as empty here, so callers that must tell null apart test row[i]
// themselves. The reference points into the row and lives no longer than it does.
const std::string& Text(const Row& row, size_t i) {
  static const std::string kEmpty;
  return row.size() > i && row[i] ? *row[i] : kEmpty;
}

bool Flag(const Row& row, size_t i) { return Text(row, i) == "t"; }

// Checks characters, not number grammar: "-1.5e3" passes, a lone "-" and "now()" do not.
bool IsNumberText(const std::string& s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  }
  return true;
}

}  // namespace

// Tries the forms in turn: NULL, a quoted literal, then a bare number or boolean. Whatever fits
// none is returned whole as an expression, so nothing is lost for a text it does not understand.
std::optional<StoredDefault> ParseStoredDefault(const std::string& e) {
  // NULL must be the whole text or be followed by a cast; NULLIF(a, b) fails both tests and ends
  // up as an expression.
  if (e.rfind("NULL", 0) == 0 && (e.size() == 4 || e.compare(4, 2, "::") == 0)) return std::nullopt;
  size_t i = 0;
  bool escapes = false;
  if (e.size() >= 2 && (e[0] == 'E' || e[0] == 'e') && e[1] == '\'') {
    escapes = true;
    i = 1;
  }
  if (i < e.size() && e[i] == '\'') {
    std::string content;
    for (++i; i < e.size(); ++i) {
      char c = e[i];
      if (c == '\'') {
        // A doubled quote stands for one quote and does not end the literal: 'a''b' gives a'b.
        if (i + 1 < e.size() && e[i + 1] == '\'') {
          content.push_back('\'');
          ++i;
          continue;
        }
        break;
      }
      // Only an E'...' literal treats the backslash as special. Characters other than n, t and r
      // stand for themselves, so a doubled backslash yields one.
      if (escapes && c == '\\' && i + 1 < e.size()) {
        char n = e[++i];
        content.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
        continue;
      }
      content.push_back(c);
    }
    if (i >= e.size()) return StoredDefault{false, e};  // unterminated: not a constant we know
    // What follows the closing quote decides: nothing or a cast leaves a constant, while 'a' ||
    // 'b' has " || 'b'" left and stays an expression with its full text.
    std::string rest = e.substr(i + 1);
    if (rest.empty() || rest.rfind("::", 0) == 0) return StoredDefault{true, content};
    return StoredDefault{false, e};
  }
  if (IsNumberText(e) || e == "true" || e == "false") return StoredDefault{true, e};
  return StoredDefault{false, e};
}

// The pointer goes into the columns vector, so adding or removing columns may invalidate it.
const CatalogColumn* CatalogTable::Find(const std::string& column) const {
  for (const CatalogColumn& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

const CatalogTable* Catalog::FindTable(const std::string& name) const {
  auto it = tables.find(name);
  return it == tables.end() ? nullptr : &it->second;
}

// The result is ordered by index name, as the map is, and its pointers are valid while the
// catalog's index entries stay in place.
std::vector<const CatalogIndex*> Catalog::IndexesOf(const std::string& table) const {
  std::vector<const CatalogIndex*> out;
  for (const auto& [name, index] : indexes) {
    if (index.table == table) out.push_back(&index);
  }
  return out;
}

// Walks only searchPath, so a relation in a hidden schema is not found here, though Taken sees it.
// Any kind of relation ends the search, a view or sequence as well as a table.
std::optional<CatalogRelation> Catalog::Resolve(const std::string& name) const {
  for (const std::string& schema : searchPath) {
    auto in = relations.find(schema);
    if (in == relations.end()) continue;
    auto it = in->second.find(name);
    if (it != in->second.end()) return CatalogRelation{schema, it->second};
  }
  return std::nullopt;
}

bool Catalog::Taken(const std::string& schema, const std::string& name) const {
  auto in = relations.find(schema);
  return in != relations.end() && in->second.count(name) > 0;
}

// The returned reference belongs to this Catalog, so it must not outlive it.
const std::string& Catalog::SchemaOf(const std::string& table) const {
  const CatalogTable* t = FindTable(table);
  return t != nullptr ? t->schema : creationSchema;
}

base::Result<Catalog> ReadCatalog(DB& db) {
  Catalog cat;
  base::Error err = db.Transact([&](Tx& tx) -> base::Error {
    // A wait for a lock on the catalog ends within the handle's deadline.
    const int64_t bound = db.StatementTimeout().count();
    // The wait is in milliseconds and capped at a minute: a time-out of 5000 gives 5000, while 0
    // (none) and 120000 both give 60000. The text holds several statements, which works because it
    // is sent without parameters; the rows are those of the final SELECT.
    auto schemas = tx.Rows({base::Sprintf(kReadSettings, bound > 0 ? std::min<int64_t>(60000, bound) : 60000),
                            "catalog.settings"});
    if (!schemas.ok()) return schemas.error();
    for (const Row& row : *schemas) {
      if (cat.searchPath.empty()) cat.mayCreate = Flag(row, 1);
      cat.searchPath.push_back(Text(row, 0));
    }
    if (!cat.searchPath.empty()) cat.creationSchema = cat.searchPath.front();

    auto relations = tx.Rows(kRelations);
    if (!relations.ok()) return relations.error();
    // The pointers refer to rows of the relations result, which must stay unchanged until the
    // columns have been read.
    std::map<std::pair<std::string, std::string>, const Row*> owners;  // (schema, table) -> its row
    for (const Row& row : *relations) {
      const std::string& kind = Text(row, 1);
      cat.relations[Text(row, 2)][Text(row, 0)] = kind.empty() ? '?' : kind[0];
      if (row.size() > 4 && row[3]) owners[{Text(row, 2), Text(row, 0)}] = &row;
    }
    for (const auto& [schema, names] : cat.relations) {
      if (std::find(cat.searchPath.begin(), cat.searchPath.end(), schema) == cat.searchPath.end()) {
        cat.hidden.push_back(schema);
      }
    }
    // A table counts where an unqualified name finds it: the first relation of its name.
    auto found = [&](const std::string& schema, const std::string& name) {
      auto r = cat.Resolve(name);
      return r && r->schema == schema;
    };
    auto columns = tx.Rows(kColumns);
    if (!columns.ok()) return columns.error();
    for (const Row& row : *columns) {
      // With path a, b and a table t in both, the rows of b.t are skipped; they are also skipped
      // when a.t is a view.
      if (!found(Text(row, 6), Text(row, 0))) continue;
      CatalogTable& t = cat.tables[Text(row, 0)];
      // Rows come one per column, so an empty name marks the table's first row, the only one that
      // fills in schema and owner.
      if (t.name.empty()) {
        t.name = Text(row, 0);
        t.schema = Text(row, 6);
        if (auto owner = owners.find({t.schema, t.name}); owner != owners.end()) {
          t.owner = Text(*owner->second, 3);
          t.mayAlter = Flag(*owner->second, 4);
        }
      }
      // The outer join still yields one row for such a table, and its entry was made above, so it
      // stays in the catalog with an empty column list.
      if (row.size() < 7 || !row[1]) continue;  // a table without columns
      CatalogColumn c;
      c.name = Text(row, 1);
      c.type = Text(row, 2);
      c.notNull = Flag(row, 3);
      // Null means no default or a generated column; the two look the same from here on.
      if (row[4]) c.defaultValue = ParseStoredDefault(*row[4]);
      c.comment = row[5];
      t.columns.push_back(std::move(c));
    }
    auto indexes = tx.Rows(kIndexes);
    if (!indexes.ok()) return indexes.error();
    for (const Row& row : *indexes) {
      const CatalogTable* table = cat.FindTable(Text(row, 1));
      // PostgreSQL keeps an index in its table's schema, so comparing the index's schema is enough
      // to drop those of a same-named table elsewhere.
      if (table == nullptr || table->schema != Text(row, 11)) continue;  // another schema's
      // Each further row of an index finds the same entry, rewrites the same scalar values and
      // adds one column: an index on (a, lower(b)) takes two rows and ends with a, then nothing.
      CatalogIndex& ix = cat.indexes[Text(row, 0)];
      ix.name = Text(row, 0);
      ix.table = Text(row, 1);
      ix.unique = Flag(row, 2);
      ix.primary = Flag(row, 3);
      ix.constraint = Text(row, 4).empty() ? 0 : Text(row, 4)[0];
      ix.constraintName = Text(row, 5);
      ix.columns.push_back(row.size() > 7 ? row[7] : std::nullopt);
      ix.partial = Flag(row, 8);
      ix.valid = Flag(row, 9);
      ix.method = Text(row, 10);
    }
    return {};
  });
  if (err) return base::Errorf("read the database catalog: %w", err);
  return cat;
}

base::Result<std::map<std::string, std::vector<std::string>>> DependentViews(DB& db, const std::string& schema,
                                                                             const std::string& table,
                                                                             const std::vector<std::string>& columns) {
  // A view's dependencies hang on its rewrite rule, not on the view itself, hence the way through
  // pg_rewrite. The rule also depends on its own view, which the oid comparison leaves out.
  static const Query kViews{
      "SELECT DISTINCT a.attname, vn.nspname || '.' || v.relname FROM pg_depend dep "
      "JOIN pg_rewrite rw ON rw.oid = dep.objid JOIN pg_class v ON v.oid = rw.ev_class "
      "JOIN pg_namespace vn ON vn.oid = v.relnamespace "
      "JOIN pg_attribute a ON a.attrelid = dep.refobjid AND a.attnum = dep.refobjsubid "
      "WHERE dep.classid = 'pg_rewrite'::regclass AND dep.refclassid = 'pg_class'::regclass "
      "AND dep.refobjid = ($1::text || '.' || $2::text)::regclass AND v.oid <> dep.refobjid "
      "AND a.attname = ANY($3::text[]) ORDER BY 1, 2",
      "catalog.views"};
  // The names are quoted before the server joins them with a dot, so mixed case or a dot within a
  // name survives the regclass cast. A table that does not exist makes that cast fail, and the
  // call returns the error, not an empty map.
  auto rows = db.Rows(kViews, {QuoteIdent(schema), QuoteIdent(table), TextArrayLiteral(columns)});
  if (!rows.ok()) return rows.error();
  std::map<std::string, std::vector<std::string>> out;
  // Appending keeps the query's order, so each column's views stay sorted.
  for (const Row& row : *rows) out[Text(row, 0)].push_back(Text(row, 1));
  return out;
}

}  // namespace orm
