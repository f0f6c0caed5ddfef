// The import's work on one table, in the database (used by import.cpp and merge.cpp; not an
// interface of the engine).
//
// A table's input rows are merged with the stored ones (merge.h) into a temporary staging
// table of the importing session, pg_temp."import_TABLE": shaped like the table, every column
// nullable, plus what the import knows of each row: where it came from (row index, line),
// which members it gave (a bit per column), what happens to it (insert, update, delete, keep)
// and which columns it changes. New rows that give every member may instead go straight into
// the table (a direct merge); they are then not in the staging table.
//
// The staged rows are the change set: the checks that span rows, the plan's reading
// (ReadChanges), the history of a release and the apply all read it there, so that nothing of
// a table's size is held by the client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/config/data/change_set.h"
#include "modules/config/data/faults.h"
#include "modules/config/data/row_file.h"
#include "modules/config/data/stop.h"
#include "modules/config/data/tables.h"
#include "platform/orm/db.h"

namespace configdata {

// What the import does with a staged row.
inline constexpr char kOpInsert = 'i', kOpUpdate = 'u', kOpDelete = 'd', kOpKeep = 'k';

// What every table of one import shares.
struct ImportContext {
  bool plan = false;
  bool prune = false;
  // Only the rows given count: rows only the database has are neither kept nor deleted, and
  // `deletes` lists the ids to delete (a change list rather than a whole table).
  bool partial = false;
  Stop stop;
  Faults* faults = nullptr;
  std::string now;  // the time of the import (a timestamptz text)
};

// One table on its way in.
struct Staged {
  const TableSpec* spec = nullptr;
  RowInput input;
  std::vector<int64_t> deletes;     // partial imports: ids to delete
  std::string stage;                // pg_temp."import_TABLE"
  std::vector<std::string> stored;  // the table's columns in the database
  std::vector<size_t> absent;       // per column: staged rows that leave the member out
  TableCounts counts;
  size_t direct = 0;  // new rows that went straight into the table
  int64_t firstDirect = 0;  // the id of the first of them

  std::string Table() const;
  std::string Col(size_t i, const char* alias) const;
  std::string Id(const char* alias) const;
  std::string Op(const char* alias) const;
  static uint64_t Bit(size_t i) { return uint64_t{1} << i; }
  // SQL: the staged row `s` gave column i's member.
  std::string Present(size_t i) const;
  // The COPY targets: the staging table and the table itself, with the columns a merge sends.
  orm::CopyInto StageTarget() const;
  orm::CopyInto TableTarget() const;
};

// The staging table's own columns beside the table's.
inline constexpr const char* kRowColumn = "config_data_row";
inline constexpr const char* kLineColumn = "config_data_line";
inline constexpr const char* kPresentColumn = "config_data_present";
inline constexpr const char* kOpColumn = "config_data_op";
inline constexpr const char* kChangedColumn = "config_data_changed";

// The table is there with the record's columns and unique indexes (else a fault, and
// s.stored stays empty); its staging table is made.
base::Error Prepare(orm::Tx& tx, ImportContext& cx, Staged& s);

// The members staged rows leave out, filled in: from the stored row for an update, the
// column default (or the import's time for createTime and updateTime) for an insert; updateTime
// of an update takes the import's time.
base::Error Complete(orm::Tx& tx, const ImportContext& cx, Staged& s);

// The faults of unique values among the new and changed rows, and between them and the stored
// rows that stay.
base::Error CheckUnique(orm::Tx& tx, ImportContext& cx, Staged& s);

// Hands the staged changes to `sink`, in id order, then the table's counts. After Complete.
base::Error ReadChanges(orm::Tx& tx, Staged& s, ChangeSink& sink);

// The table's history in release `release`: each changed row with its JSON before and after
// (release.h), direct inserts included. After Complete, before Apply.
base::Error WriteHistory(orm::Tx& tx, Staged& s, int64_t release);

// The old versions of changed rows and the deleted rows out, the staged new and changed rows
// in, the id sequence past the largest id.
base::Error Apply(orm::Tx& tx, Staged& s);

}  // namespace configdata
