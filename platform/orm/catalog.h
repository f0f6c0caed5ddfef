// What the database holds, as the session's unqualified names find it: the tables, columns,
// indexes and constraints of the schemas on the search path, read at once by a few named
// catalog queries, for comparing with table schemas (migrate.h).
//
// Names resolve the way the service's own queries resolve them: a table is the first relation
// of its name along the session's effective search path (the schemas of search_path that exist
// and that the role may use, in order), whatever schema that is. A new table goes to the first
// schema of that path (creationSchema), where an unqualified CREATE TABLE puts it. Schemas that
// search_path names but the role may not use are read too (hidden), so that a new table that
// would hide one of them once the role may use it can be told apart.
//
// Also read, for foretelling what a change needs: each table's owner and whether the session's
// role may alter it (it is the owner or a member of the owning role), and whether the role may
// create tables in the creation schema. DependentViews tells which views use given columns.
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
  std::string schema;
  std::string owner;
  bool mayAlter = true;  // the session's role owns the table (or is a member of its owner)
  std::vector<CatalogColumn> columns;  // in column order

  const CatalogColumn* Find(const std::string& column) const;
};

// A relation as a name finds it: its schema and pg_class.relkind.
struct CatalogRelation {
  std::string schema;
  char kind = '?';
};

struct Catalog {
  std::vector<std::string> searchPath;  // the effective search path, in order
  std::string creationSchema;           // its first schema; empty when there is none
  bool mayCreate = true;                // the role may create tables in creationSchema
  std::vector<std::string> hidden;      // schemas search_path names that the role may not use
                                        // (those holding a relation)

  std::map<std::string, CatalogTable> tables;   // ordinary and partitioned tables, as names find them
  std::map<std::string, CatalogIndex> indexes;  // the indexes of those tables, by index name
  // Every relation of the path's (and the hidden) schemas: schema -> name -> pg_class.relkind.
  std::map<std::string, std::map<std::string, char>> relations;

  const CatalogTable* FindTable(const std::string& name) const;
  // The indexes of `table`.
  std::vector<const CatalogIndex*> IndexesOf(const std::string& table) const;
  // The relation an unqualified `name` finds: the first of the search path; nothing when none.
  std::optional<CatalogRelation> Resolve(const std::string& name) const;
  // Whether `schema` holds a relation called `name`.
  bool Taken(const std::string& schema, const std::string& name) const;
  // The schema `table` lives in, or would be created in.
  const std::string& SchemaOf(const std::string& table) const;
};

// Reads the catalog of the session's search path: one transaction, a few named queries.
base::Result<Catalog> ReadCatalog(DB& db);

// The views (and materialized views) that use each of `columns` of `schema`.`table`, as
// "schema.name" sorted, by column; columns no view uses are left out. One query.
base::Result<std::map<std::string, std::vector<std::string>>> DependentViews(DB& db, const std::string& schema,
                                                                             const std::string& table,
                                                                             const std::vector<std::string>& columns);

}  // namespace orm
