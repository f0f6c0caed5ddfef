#include "platform/orm/catalog.h"

#include <cstdlib>

#include "platform/base/format.h"

namespace orm {
namespace {

const Query kReadSettings{
    "SET LOCAL TimeZone = 'UTC'; SET LOCAL DateStyle = 'ISO, YMD'; "
    "SET LOCAL standard_conforming_strings = on; SET LOCAL lock_timeout = 60000",
    "catalog.settings"};

// Defaults are deparsed without naming their table (relid 0): naming it would lock the table,
// and a long transaction of a running server holding it would stall the whole read. Only
// generated columns refer to other columns; their expressions are left out.
const Query kColumns{
    "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
    "CASE WHEN a.attgenerated = '' THEN pg_get_expr(d.adbin, 0) END, col_description(c.oid, a.attnum) "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
    "LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum "
    "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') "
    "ORDER BY c.relname, a.attnum",
    "catalog.columns"};

const Query kIndexes{
    "SELECT ic.relname, tc.relname, ix.indisunique, ix.indisprimary, "
    "coalesce(con.contype::text, ''), coalesce(con.conname::text, ''), k.ord, a.attname, "
    "ix.indpred IS NOT NULL, ix.indisvalid, am.amname "
    "FROM pg_index ix "
    "JOIN pg_class ic ON ic.oid = ix.indexrelid "
    "JOIN pg_am am ON am.oid = ic.relam "
    "JOIN pg_class tc ON tc.oid = ix.indrelid "
    "JOIN pg_namespace n ON n.oid = ic.relnamespace "
    "LEFT JOIN pg_constraint con ON con.conindid = ix.indexrelid AND con.conrelid = ix.indrelid "
    "AND con.contype IN ('p', 'u') "
    "CROSS JOIN LATERAL unnest(ix.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
    "LEFT JOIN pg_attribute a ON a.attrelid = ix.indrelid AND a.attnum = k.attnum AND k.attnum > 0 "
    "WHERE n.nspname = current_schema() "
    "ORDER BY ic.relname, k.ord",
    "catalog.indexes"};

const Query kRelations{
    "SELECT c.relname, c.relkind::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = current_schema()",
    "catalog.relations"};

const std::string& Text(const Row& row, size_t i) {
  static const std::string kEmpty;
  return row.size() > i && row[i] ? *row[i] : kEmpty;
}

bool Flag(const Row& row, size_t i) { return Text(row, i) == "t"; }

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

std::optional<StoredDefault> ParseStoredDefault(const std::string& e) {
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
        if (i + 1 < e.size() && e[i + 1] == '\'') {
          content.push_back('\'');
          ++i;
          continue;
        }
        break;
      }
      if (escapes && c == '\\' && i + 1 < e.size()) {
        char n = e[++i];
        content.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
        continue;
      }
      content.push_back(c);
    }
    if (i >= e.size()) return StoredDefault{false, e};  // unterminated: not a constant we know
    std::string rest = e.substr(i + 1);
    if (rest.empty() || rest.rfind("::", 0) == 0) return StoredDefault{true, content};
    return StoredDefault{false, e};
  }
  if (IsNumberText(e) || e == "true" || e == "false") return StoredDefault{true, e};
  return StoredDefault{false, e};
}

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

std::vector<const CatalogIndex*> Catalog::IndexesOf(const std::string& table) const {
  std::vector<const CatalogIndex*> out;
  for (const auto& [name, index] : indexes) {
    if (index.table == table) out.push_back(&index);
  }
  return out;
}

base::Result<Catalog> ReadCatalog(DB& db) {
  Catalog cat;
  base::Error err = db.Transact([&](Tx& tx) -> base::Error {
    if (base::Error e = tx.Exec(kReadSettings)) return e;
    auto columns = tx.Rows(kColumns);
    if (!columns.ok()) return columns.error();
    for (const Row& row : *columns) {
      CatalogTable& t = cat.tables[Text(row, 0)];
      t.name = Text(row, 0);
      if (row.size() < 6 || !row[1]) continue;  // a table without columns
      CatalogColumn c;
      c.name = Text(row, 1);
      c.type = Text(row, 2);
      c.notNull = Flag(row, 3);
      if (row[4]) c.defaultValue = ParseStoredDefault(*row[4]);
      c.comment = row[5];
      t.columns.push_back(std::move(c));
    }
    auto indexes = tx.Rows(kIndexes);
    if (!indexes.ok()) return indexes.error();
    for (const Row& row : *indexes) {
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
    auto relations = tx.Rows(kRelations);
    if (!relations.ok()) return relations.error();
    for (const Row& row : *relations) {
      const std::string& kind = Text(row, 1);
      cat.relations[Text(row, 0)] = kind.empty() ? '?' : kind[0];
    }
    return {};
  });
  if (err) return base::Errorf("read the database catalog: %w", err);
  return cat;
}

}  // namespace orm
