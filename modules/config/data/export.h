// Export: a table's file form, read from the database, to a file or to memory.
//
// The file form is a JSON array of the table's rows, ordered by their primary key, one row per
// line, each row an object carrying every column (tables.h names the members) in column order,
// each value in its JSON form (values.h):
//
//   [
//   {"id":1,"createTime":"2026-01-02T10:00:00+08:00",...},
//   {"id":2,...}
//   ]
//
// and "[]" for an empty table (each followed by a line feed). Exporting an unchanged database
// twice gives the same bytes, and a table exported to memory gives the bytes of its file.
// Rows are streamed from the server (COPY), so memory does not grow with a table, but for the
// bytes an export to memory returns.
//
// ExportFiles writes DIR/TABLE.json from one read-only snapshot per database group. DIR is
// created (mode 0700) when missing. Files are written under temporary names in DIR
// (".TABLE.json.XXXXXX", mode 0600, because they hold CDK codes and server passwords) and
// renamed only once every table has been written: an existing file is replaced only by a
// complete one, and after a failure every file is as it was.
//
// ReadSnapshot reads every table given and the current release in one read-only REPEATABLE
// READ snapshot, to memory: a consistent version of the configuration.
//
// Functions taking a Tx run in the caller's transaction, which must have run BeginSnapshot or
// UseSessionSettings (times are written in the process time zone). Thread-safety: as the
// handles and transactions given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/config/data/stop.h"
#include "modules/config/data/tables.h"
#include "modules/config/data/values.h"
#include "platform/base/result.h"
#include "platform/orm/db.h"

namespace configdata {

struct GroupTables {
  std::shared_ptr<orm::DB> db;
  // A second session on the same database, for reading stored rows while `db` writes (import).
  std::shared_ptr<orm::DB> reader;
  std::vector<const TableSpec*> tables;
};

// Makes `tx` one read-only REPEATABLE READ snapshot with the session settings values.h wants;
// the first statements of a transaction. `name` names it in the SQL log.
base::Error BeginSnapshot(orm::Tx& tx, const std::string& name);

// The SELECT that reads `table` in its file's order, each column through SelectExpression.
std::string ExportQuery(const TableSpec& table);

// One row's JSON object on one line, from the database's values as ExportQuery reads them
// (nothing: NULL), in column order. Not thread-safe (it keeps its buffers).
class RowJSONWriter {
 public:
  explicit RowJSONWriter(const TableSpec& table);
  // The row's JSON text; valid until the next call.
  const std::string& Row(const std::vector<std::optional<std::string>>& values);

 private:
  const TableSpec& table_;
  Codec codec_;
  std::vector<std::string> prefixes_;  // {"member": / ,"member":
  std::string line_;
};

// Streams the rows of `table` (ExportQuery) in `tx`, handing each row's JSON text (one line,
// without separators) to `each`.
base::Error ReadTableRows(orm::Tx& tx, const TableSpec& table,
                          const std::function<base::Error(const std::string& row)>& each);

// Writes the file form of `table` as `tx` sees it to `out`, in pieces of about a megabyte;
// returns the number of rows. A requested `stop` ends it at the next row with its error.
base::Result<size_t> WriteTableForm(orm::Tx& tx, const TableSpec& table,
                                    const std::function<base::Error(std::string_view bytes)>& out,
                                    const Stop& stop = {});

// The file form of `table` as `tx` sees it, in memory; `*rows` gets the number of rows.
base::Result<std::string> ExportTable(orm::Tx& tx, const TableSpec& table, size_t* rows = nullptr,
                                      const Stop& stop = {});

struct ExportedFile {
  const TableSpec* table = nullptr;
  std::string path;  // DIR/TABLE.json
  size_t rows = 0;
};

// Exports the tables of `groups` into `dir` (see the header comment); the files written, in
// order. A requested `stop` ends it at the next row with its error, every file as it was.
base::Result<std::vector<ExportedFile>> ExportFiles(const std::string& dir, const std::vector<GroupTables>& groups,
                                                    const Stop& stop = {});

// A consistent version of the configuration: the current release and each table's file form.
struct SnapshotTable {
  const TableSpec* table = nullptr;
  std::string bytes;  // the file form, as export writes it
  size_t rows = 0;
};
struct Snapshot {
  int64_t release = 0;  // 0: no release yet
  std::vector<SnapshotTable> tables;
};

// Reads `tables` and the current release (release.h) in one read-only snapshot of `db`.
base::Result<Snapshot> ReadSnapshot(orm::DB& db, const std::vector<const TableSpec*>& tables, const Stop& stop = {});

}  // namespace configdata
