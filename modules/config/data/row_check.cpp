/*
 * Checks rows one at a time against a table's columns, keeping the converted values and a bit mask
 * of the good ones for the caller. Both are overwritten by the next row checked, so they must be
 * used before it. A bad value does not end the check: the remaining columns still report their
 * faults.
 */
#include "modules/config/data/row_check.h"

namespace configdata {

RowChecker::RowChecker(const TableSpec& table, std::string source)
    : table_(table), source_(std::move(source)), codec_(table), values_(table.columns.size()) {}

Fault RowChecker::RowFault(const FileRow& row, std::string member, std::string reason) const {
  Fault f;
  f.table = table_.table;
  f.source = source_;
  f.line = row.line;
  f.row = row.index;
  f.id = row.id;
  f.member = std::move(member);
  f.reason = std::move(reason);
  return f;
}

bool RowChecker::Check(const FileRow& row, Form form, Faults& faults, bool required) {
  bool good = row.problems.empty();
  for (const std::string& p : row.problems) faults.Add(RowFault(row, "", p));
  // Reset before the early return, so that a row that is no object shows no bits of the row
  // before.
  present_ = 0;
  if (!row.object) return false;
  for (size_t i = 0; i < table_.columns.size(); ++i) {
    const ColumnSpec& c = table_.columns[i];
    values_[i].clear();
    if (!row.values[i]) {
      if (c.required && required) {
        faults.Add(RowFault(row, c.member, "missing; every row must give it"));
        good = false;
      }
      continue;
    }
    base::Error err = form == Form::kCopy ? codec_.Convert(c, *row.values[i], &values_[i], nullptr)
                                          : codec_.Convert(c, *row.values[i], nullptr, &values_[i]);
    if (err) {
      faults.Add(RowFault(row, c.member, err.Message()));
      good = false;
      continue;
    }
    // Set only after a good conversion: columns 0 and 2 alone give 5. The mask has room for 64
    // columns.
    present_ |= uint64_t{1} << i;
  }
  return good;
}

// Needs the same row that Check saw last, since a bit in present_ vouches that row.values[i] is
// set. Compare forms held in values_ are replaced.
void RowChecker::ConvertForCopy(const FileRow& row) {
  for (size_t i = 0; i < table_.columns.size(); ++i) {
    values_[i].clear();
    if ((present_ & (uint64_t{1} << i)) != 0) (void)codec_.Convert(table_.columns[i], *row.values[i], &values_[i]);
  }
}

Fault InputFault(const TableSpec& table, const RowInput& input, const ReadFault& fault) {
  Fault f;
  f.table = table.table;
  f.source = input.name();
  f.line = fault.line;
  f.reason = fault.reason;
  return f;
}

std::vector<Fault> CheckRow(const TableSpec& table, const std::string& source, const FileRow& row) {
  Faults faults(SIZE_MAX);
  RowChecker(table, source).Check(row, RowChecker::Form::kCompare, faults);
  return faults.kept();
}

}  // namespace configdata
