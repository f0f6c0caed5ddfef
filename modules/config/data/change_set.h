// A change set: what an import does to each table, as data. Per table, in id order: the rows
// to insert (with the row as it will be stored), the rows to update (each changed column with
// its old and new value), the rows to delete (with the row as stored), and the rows only the
// database has that stay (without --prune). Values are in their file form (values.h): a
// member's JSON text, or the row's JSON object on one line as export writes it.
//
// A change set can be of any size (a million new rows), so the import hands it over as it
// reads it, table by table, to a ChangeSink. A caller with small inputs (a request's few rows)
// collects it whole with CollectChanges; both read the same staged change set (compare.h).
//
// Values of secret columns (ColumnSpec::secret, a password) are in the data like any other;
// every rendering must hide them, as ChangeText does.
//
// Plain values; a sink is called from the importing thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modules/config/data/tables.h"
#include "platform/base/result.h"

namespace configdata {

enum class ChangeOp {
  kInsert,  // a row only the input has
  kUpdate,  // a row in both whose given members differ
  kDelete,  // a row only the database has, deleted (--prune)
  kKeep,    // a row only the database has, kept: no change
};

// "insert", "update", "delete", "keep".
const char* OpName(ChangeOp op);

struct ColumnChange {
  size_t column = 0;   // the column's index in its TableSpec
  std::string before;  // the stored value's JSON text
  std::string after;   // the new value's JSON text
};

struct Change {
  ChangeOp op = ChangeOp::kInsert;
  int64_t id = 0;
  // kInsert: the new row as it will be stored (members the input left out filled in);
  // kDelete: the stored row. One JSON object in column order. Empty otherwise.
  std::string row;
  std::vector<ColumnChange> columns;  // kUpdate: the changed columns, in column order
};

struct TableCounts {
  size_t rows = 0;  // rows the input gave
  size_t inserts = 0, updates = 0, deletes = 0;
  size_t unchanged = 0;  // rows given and stored alike
  size_t kept = 0;       // rows only the database has, kept
  bool changed() const { return inserts + updates + deletes > 0; }
};

// Receives a change set: each table's changes in id order, then its counts.
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  virtual base::Error OnChange(const TableSpec& table, const Change& change) = 0;
  virtual base::Error OnTable(const TableSpec& table, const TableCounts& counts) = 0;
};

// A change set held whole.
struct TableChanges {
  const TableSpec* table = nullptr;
  TableCounts counts;
  std::vector<Change> changes;  // in id order; kKeep rows included
};
struct ChangeSet {
  std::vector<TableChanges> tables;  // in the order the import took them
};

// Collects a change set into `*out`; fails once more than `limit` changes came, so that a
// caller's memory stays bounded.
class CollectChanges : public ChangeSink {
 public:
  CollectChanges(ChangeSet* out, size_t limit) : out_(out), limit_(limit) {}
  base::Error OnChange(const TableSpec& table, const Change& change) override;
  base::Error OnTable(const TableSpec& table, const TableCounts& counts) override;

 private:
  TableChanges& Current(const TableSpec& table);
  ChangeSet* out_;
  size_t limit_;
  size_t count_ = 0;
};

// The plan's line of a change, without its line feed:
//   config_shop: update id=1: lumodou_price 5 -> 7, password changed (not shown)
//   config_shop: insert id=3 | delete id=2 | keep id=2 (only in the database)
std::string ChangeText(const TableSpec& table, const Change& change);

// A table's summary line: "config_shop: 1 to insert, 1 to update, 0 to delete, 0 unchanged"
// for a plan, "... 1 inserted, 1 updated, 0 deleted, 0 unchanged" once applied, with
// ", 1 only in the database (kept; --prune deletes them)" when rows were kept.
std::string CountsText(const TableSpec& table, const TableCounts& counts, bool planned);

}  // namespace configdata
