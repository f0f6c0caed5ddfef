/*
 * Collects an import's changes in memory, grouped by table, and renders changes and counts as
 * single lines of text. OnChange and OnTable both reach their table's entry through Current, which
 * looks only at the last one, so the calls for one table must come together.
 */
#include "modules/config/data/change_set.h"

#include "platform/base/format.h"

namespace configdata {

const char* OpName(ChangeOp op) {
  switch (op) {
    case ChangeOp::kInsert: return "insert";
    case ChangeOp::kUpdate: return "update";
    case ChangeOp::kDelete: return "delete";
    case ChangeOp::kKeep: return "keep";
  }
  return "?";
}

// Tables are told apart by address, so callers must pass the same TableSpec object throughout; the
// order A, B, A makes three entries. The reference holds only until the next table is added.
TableChanges& CollectChanges::Current(const TableSpec& table) {
  if (out_->tables.empty() || out_->tables.back().table != &table) {
    out_->tables.push_back({&table, {}, {}});
  }
  return out_->tables.back();
}

base::Error CollectChanges::OnChange(const TableSpec& table, const Change& change) {
  // Counts across all tables, kept rows included. With a limit of 2 the third change fails and is
  // not stored.
  if (++count_ > limit_) return base::Errorf("more than %d changes", limit_);
  Current(table).changes.push_back(change);
  return {};
}

base::Error CollectChanges::OnTable(const TableSpec& table, const TableCounts& counts) {
  // Also creates the entry of a table that had no changes, so its counts are still recorded.
  Current(table).counts = counts;
  return {};
}

std::string ChangeText(const TableSpec& table, const Change& change) {
  std::string line = table.table + ": " + OpName(change.op) + " id=" + std::to_string(change.id);
  switch (change.op) {
    case ChangeOp::kKeep: return line + " (only in the database)";
    case ChangeOp::kUpdate: break;
    default: return line;
  }
  line += ":";
  bool first = true;
  for (const ColumnChange& c : change.columns) {
    // The index must come from this same TableSpec; it is not checked here.
    const ColumnSpec& column = table.columns[c.column];
    line += first ? " " : ", ";
    first = false;
    line += column.member;
    // Must stay ahead of the line that appends the values: the member's name is shown, its old and
    // new value are not.
    if (column.secret) {
      line += " changed (not shown)";
      continue;
    }
    line += " " + c.before + " -> " + c.after;
  }
  return line;
}

std::string CountsText(const TableSpec& table, const TableCounts& c, bool planned) {
  std::string line = planned ? base::Sprintf("%s: %d to insert, %d to update, %d to delete, %d unchanged", table.table,
                                             c.inserts, c.updates, c.deletes, c.unchanged)
                             : base::Sprintf("%s: %d inserted, %d updated, %d deleted, %d unchanged", table.table,
                                             c.inserts, c.updates, c.deletes, c.unchanged);
  if (c.kept > 0) line += base::Sprintf(", %d only in the database (kept; --prune deletes them)", c.kept);
  return line;
}

}  // namespace configdata
