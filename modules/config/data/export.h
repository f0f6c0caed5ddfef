// config-data export: one file per table, DIR/TABLE.json, from one read-only snapshot per
// database group (all tables are in the group "default", so one snapshot for all of them).
//
// A file is a JSON array of the table's rows, ordered by their primary key, one row per line,
// each row an object carrying every column (tables.h names the members) in column order, each
// value in its JSON form (values.h):
//
//   [
//   {"id":1,"createTime":"2026-01-02T10:00:00+08:00",...},
//   {"id":2,...}
//   ]
//
// and "[]" for an empty table. Exporting an unchanged database twice gives the same bytes.
// Rows are streamed from the server to the file (COPY), so memory does not grow with a table.
//
// DIR is created (mode 0700) when missing. Files are written under temporary names in DIR
// (".TABLE.json.XXXXXX", mode 0600, because they hold CDK codes and server passwords) and
// renamed only once every table has been written: an existing file is replaced only by a
// complete one, and after a failure every file is as it was.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/orm/db.h"
#include "modules/config/data/stop.h"
#include "modules/config/data/tables.h"

namespace configdata {

struct GroupTables {
  std::shared_ptr<orm::DB> db;
  // A second session on the same database, for reading stored rows while `db` writes (import).
  std::shared_ptr<orm::DB> reader;
  std::vector<const TableSpec*> tables;
};

// Exports `groups` into `dir`, writing "FILE: N rows" per table to `report`. A requested
// `stop` ends it at the next row with its error, every file as it was.
base::Error Export(const std::string& dir, const std::vector<GroupTables>& groups, FILE* report, const Stop& stop = {});

// The SELECT that reads `table` in its file's order, each column through SelectExpression.
std::string ExportQuery(const TableSpec& table);

// Streams the rows of `table` (ExportQuery) in `tx`, handing each row's JSON text (one line,
// without separators) to `each`.
base::Error ReadTableRows(orm::Tx& tx, const TableSpec& table,
                          const std::function<base::Error(const std::string& row)>& each);

}  // namespace configdata
