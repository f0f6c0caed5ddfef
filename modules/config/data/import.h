// Import: the rows of each table given (a file, or the file form in memory) checked, compared
// with the database by id, and, unless only planning, the difference applied as one release.
//
// Per database group, everything happens in one transaction, so an apply is all or nothing:
//   1. Every row is read as a stream (row_file.h) and checked on its own (row_check.h). The
//      faults of all tables are collected; any fault ends the import with nothing changed.
//   2. Applying takes the migration lock (orm::MigrationLock), so that another import or a
//      migration waits, and locks the tables against writers (SHARE ROW EXCLUSIVE; readers go
//      on). Planning takes neither and reads a snapshot.
//   3. Each table is compared with the stored rows (merge.h) and the differences staged in the
//      database (staged_table.h): the change set. Members a row leaves out are filled in: from
//      the stored row for a row already there, from the column default for a new one;
//      createTime and updateTime of a new row, and updateTime of a changed row, take the time
//      of the import.
//   4. The checks that need more than one row run in the database: two rows with one id or one
//      value of a unique index, a row taking a unique value that a stored row keeps. Their
//      faults are listed like the others.
//   5. A plan hands the change set to a ChangeSink (change_set.h) and changes nothing.
//      An apply writes it: each changed row's history, the old versions of changed rows and
//      the deleted rows out, the new and changed rows in (so unique values may move between
//      rows), each id sequence past the largest id. If anything changed, it records the
//      release (release.h) and queues its notification, then commits.
// A failure anywhere rolls everything back: nothing of the import is stored.
//
// Memory: the client holds a few rows and buffers of a megabyte; changed, deleted and kept rows
// wait in a temporary file, then in a temporary table. Rows out of id order cost 24 bytes
// each (an index of where each starts).
//
// Thread-safety: one Import at a time per ImportGroup's handles; the stop may be requested from
// any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/config/data/change_set.h"
#include "modules/config/data/faults.h"
#include "modules/config/data/release.h"
#include "modules/config/data/row_file.h"
#include "modules/config/data/stop.h"
#include "modules/config/data/tables.h"
#include "platform/orm/db.h"
#include "platform/orm/lock_holders.h"

namespace configdata {

// One table's input.
struct TableInput {
  const TableSpec* table = nullptr;
  RowInput rows;
  // A partial input (ImportOptions::partial): the ids to delete.
  std::vector<int64_t> deletes;
};

// The tables of one database group, with its two sessions: `db` writes, `reader` reads the
// stored rows meanwhile (a second connection to the same database).
struct ImportGroup {
  std::shared_ptr<orm::DB> db;
  std::shared_ptr<orm::DB> reader;
  std::vector<TableInput> tables;
};

struct ImportOptions {
  bool plan = false;   // compare and hand the change set over; change nothing
  bool prune = false;  // delete rows only the database has (default: keep them)
  // The inputs hold only some rows of their tables (a change list): the rows given are
  // inserted or updated, the ids of TableInput::deletes deleted, every other row left as it
  // is (neither kept nor pruned). An id to delete that names no row is a fault.
  bool partial = false;
  ReleaseInfo release;  // an apply's author and note (CheckReleaseInfo)
  std::chrono::milliseconds lockWait = std::chrono::minutes(5);
  // How long the apply waits for a writer's lock on a table before it fails instead.
  std::chrono::milliseconds tableLockTimeout = std::chrono::minutes(1);
  // Told, while the apply waits for the migration lock, who holds it and for how long it has
  // waited (as it starts to wait and every 30 seconds).
  std::function<void(const std::vector<orm::LockHolder>& holders, std::chrono::milliseconds waited)> onLockWait;
  // Ends the import at the next row or statement, nothing stored.
  Stop stop;
};

// What an import did to one table.
struct TableResult {
  const TableSpec* table = nullptr;
  TableCounts counts;
};

// A release an apply recorded.
struct Release {
  int64_t number = 0;
  std::string time;  // when, as the database wrote it (timestamptz text)
};

struct ImportResult {
  enum class Status {
    kDone,     // planned, applied, or nothing to change
    kInvalid,  // faults in the input: `faults`; nothing was changed
    kFailed,   // `failure`: the lock, the database, the stop; nothing of the failed group stored
  };
  Status status = Status::kDone;
  Faults faults;
  base::Error failure;
  // The failure came while committing: the group may or may not be stored.
  bool commitUnknown = false;
  // The groups committed before the failure (a failure in the first: 0).
  size_t committedGroups = 0;
  // Per table of each group planned or committed, in order.
  std::vector<TableResult> tables;
  // Rows to insert, update or delete were found (and, unless planning, applied).
  bool changes = false;
  // An apply's releases: one per group that changed something.
  std::vector<Release> releases;
};

// Imports (or plans) `groups` in order, one transaction each. A plan hands its change set to
// `plan` (required when options.plan). An apply's release info is checked first: a bad one
// fails the import before anything is read.
ImportResult Import(const std::vector<ImportGroup>& groups, const ImportOptions& options, ChangeSink* plan = nullptr);

}  // namespace configdata
