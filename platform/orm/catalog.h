// What the database holds: the tables, columns, indexes and constraints of the current schema,
// read at once by a few named catalog queries, for comparing with table schemas (migrate.h).
//
// Defaults are read back with the session's time zone set to UTC and the ISO date style for
// the reading transaction only, so a time default reads the same whatever the connection's
// own settings are. A Catalog is a plain value: not thread-safe, copy freely.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/orm/db.h"

namespace orm {

// A column default as stored: a constant (its text without quotes and casts) or an expression.
struct StoredDefault {
  bool constant = false;
  std::string text;
};

// Reads pg_get_expr's text of a default: 'a''b'::text -> constant a'b; 0 -> constant 0;
// true -> constant true; NULL::text -> nothing; nextval('s'::regclass) -> expression.
std::optional<StoredDefault> ParseStoredDefault(const std::string& expression);

struct CatalogColumn {
  std::string name;
  std::string type;  // as format_type names it
  bool notNull = false;
  std::optional<StoredDefault> defaultValue;
  std::optional<std::string> comment;
};

struct CatalogIndex {
  std::string name;
  std::string table;
  bool unique = false;
  bool primary = false;
  char constraint = 0;  // 'p' or 'u' when the index backs that constraint
  std::string constraintName;
  std::vector<std::optional<std::string>> columns;  // nothing for an expression
  bool partial = false;  // has a WHERE clause
  bool valid = true;     // false: left unusable by a failed CREATE INDEX CONCURRENTLY
  std::string method;    // "btree", "hash", ...
};

struct CatalogTable {
  std::string name;
  std::vector<CatalogColumn> columns;  // in column order

  const CatalogColumn* Find(const std::string& column) const;
};

struct Catalog {
  std::map<std::string, CatalogTable> tables;    // ordinary and partitioned tables
  std::map<std::string, CatalogIndex> indexes;   // by index name
  std::map<std::string, char> relations;         // every relation name -> pg_class.relkind

  const CatalogTable* FindTable(const std::string& name) const;
  // The indexes of `table`.
  std::vector<const CatalogIndex*> IndexesOf(const std::string& table) const;
};

// Reads the current schema's catalog: one transaction, three named queries.
base::Result<Catalog> ReadCatalog(DB& db);

}  // namespace orm
