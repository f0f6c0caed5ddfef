/*
 * Compares a table's declared columns and unique indexes with PostgreSQL's catalog, and applies
 * the session settings to a transaction. The catalog queries look the table up with to_regclass,
 * which gives null for an unknown name instead of raising an error, so a missing table shows up as
 * an empty result. Each check stops at the first mismatch and returns it as an error that names
 * the table.
 */
#include "modules/config/data/stored_table.h"

#include "platform/base/format.h"
#include "platform/orm/ddl.h"
#include "modules/config/data/values.h"

namespace configdata {

base::Result<std::vector<std::string>> StoredColumns(orm::Tx& tx, const TableSpec& table) {
  // One row carries both the relation's kind and its column names as a JSON array, so a table that
  // exists but has no columns still differs from one that is missing. Dropped columns stay in
  // pg_attribute and system columns have numbers below 1, hence the two filters.
  auto rows = tx.Rows({"SELECT c.relkind, array_to_json(ARRAY(SELECT a.attname::text FROM pg_attribute a "
                       "WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum)) "
                       "FROM pg_class c WHERE c.oid = to_regclass($1)",
                       "table columns"},
                      {orm::QuoteIdent(table.table)});
  if (!rows.ok()) return base::Errorf("read the columns of %s: %w", table.table, rows.error());
  if (rows->empty()) return base::Errorf("table %s does not exist; run config-migrate first", table.table);
  const orm::Row& row = rows->front();
  // The kind "r" is an ordinary table and "p" a partitioned one; views, sequences and other
  // relations are refused.
  if (row[0] != std::optional<std::string>("r") && row[0] != std::optional<std::string>("p")) {
    return base::Errorf("%s is not a table", table.table);
  }
  std::vector<std::string> columns;
  const orm::Json names = orm::Json::parse(row[1].value_or("[]"), nullptr, false);
  for (const orm::Json& n : names) {
    if (n.is_string()) columns.push_back(n.get<std::string>());
  }
  for (const ColumnSpec& c : table.columns) {
    if (std::find(columns.begin(), columns.end(), c.column) == columns.end()) {
      return base::Errorf("table %s has no column %s; run config-migrate first", table.table, c.column);
    }
  }
  return columns;
}

base::Error CheckUniqueIndexes(orm::Tx& tx, const TableSpec& table) {
  // Non-unique indexes are filtered out here, so one that merely bears the right name counts as
  // missing below.
  auto rows = tx.Rows({"SELECT i.relname::text FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
                       "WHERE x.indrelid = to_regclass($1) AND x.indisunique",
                       "table unique indexes"},
                      {orm::QuoteIdent(table.table)});
  if (!rows.ok()) return base::Errorf("read the indexes of %s: %w", table.table, rows.error());
  for (const orm::Index& ix : table.schema.indexes) {
    if (!ix.unique) continue;
    bool found = false;
    for (const orm::Row& r : *rows) found = found || r[0] == std::optional<std::string>(ix.name);
    if (!found) {
      return base::Errorf("table %s has no unique index %s; run config-migrate first", table.table, ix.name);
    }
  }
  return {};
}

base::Error UseSessionSettings(orm::Tx& tx) {
  auto settings = SessionSettings();
  if (!settings.ok()) return settings.error();
  // The statements run in order, and the first failure ends the loop.
  for (const std::string& sql : *settings) {
    if (base::Error err = tx.Exec({sql, "session settings"})) return err;
  }
  return {};
}

}  // namespace configdata
