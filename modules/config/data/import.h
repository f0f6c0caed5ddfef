// config-data import: reads DIR/TABLE.json of each table, checks every row, compares the files
// with the database by id and, unless only planning, applies the difference.
//
// Per database group, everything happens in one transaction, so an apply is all or nothing:
//   1. Each file is read as a stream (row_file.h) and every row checked on its own (values.h:
//      kinds, bounds, lengths, required members). Good rows go by COPY into a temporary
//      staging table shaped like the real one, so the client's memory does not grow with a
//      table; the faults of all files are collected. Any fault ends the run here.
//   2. Applying takes the migration lock (lock.h), so that another import or a migration
//      waits, and locks the tables against writers (SHARE ROW EXCLUSIVE; readers go on).
//      Planning takes neither and reads a snapshot.
//   3. Members a row leaves out are filled in: from the stored row for a row already there
//      (its value stays), from the column default for a new row; createTime and updateTime of a
//      new row, and updateTime of a changed row, take the time of the import.
//   4. The checks that need more than one row run in the database, over the staged rows and the
//      stored ones: two rows with one id, two rows with one value of a unique index, a row
//      taking a unique value that a stored row keeps (without --prune), two stored rows with
//      one id. Their faults are listed like the others and end the run.
//   5. The staged rows are compared with the stored ones by id: new rows are inserted, rows
//      with a changed column are updated (the plan lists the changed columns), rows only in
//      the database are deleted with --prune and kept otherwise.
//   6. Applying deletes the old versions of the changed rows and the pruned rows, inserts the
//      new and changed rows (so unique values may move between rows), moves each id sequence
//      past the largest id in the table, and commits.
// A failure anywhere rolls everything back: nothing of the import is stored.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "modules/config/data/export.h"
#include "modules/config/data/stop.h"
#include "modules/config/data/tables.h"

namespace configdata {

struct ImportOptions {
  std::string dir;
  bool plan = false;   // compare and print the changes; change nothing
  bool prune = false;  // delete rows that are only in the database
  std::chrono::milliseconds lockWait = std::chrono::minutes(5);
  // How long the apply waits for a writer's lock on a table before it fails instead.
  std::chrono::milliseconds tableLockTimeout = std::chrono::minutes(1);
  // Ends the import at the next row or statement, nothing stored.
  Stop stop;
};

struct ImportResult {
  enum class Status { kDone, kInvalid, kFailed };
  Status status = Status::kDone;
  bool changes = false;  // rows to insert, update or delete were found (and, unless planning, applied)
};

// Imports (or plans) `groups` from options.dir. Standard output (`out`) gets the plan's lines
// and one summary line per table; `err` gets the faults, up to 100 of them, and failures.
ImportResult Import(const std::vector<GroupTables>& groups, const ImportOptions& options, FILE* out, FILE* err);

}  // namespace configdata
