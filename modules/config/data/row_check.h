// The checks of one row on its own: the faults the reader found in it (a member given twice,
// an unknown member, an element that is no object), then each given member's value against
// its column (values.h: kind, bounds, length, ...), then the required members. Faults name
// the row's source, line, index and id (faults.h).
//
// The same checks serve rows read from a file, from memory, or handed over as a parsed JSON
// object (RowFromJSON, row_file.h), so that every way in gives the same faults.
//
// A RowChecker keeps the last row's converted values for the caller (the import stages them);
// not thread-safe, one per thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/config/data/faults.h"
#include "modules/config/data/row_file.h"
#include "modules/config/data/tables.h"
#include "modules/config/data/values.h"

namespace configdata {

class RowChecker {
 public:
  // `source` names where the rows come from in faults (a file's path, the rows' name).
  RowChecker(const TableSpec& table, std::string source);

  // What the values are converted to: COPY fields to store, or compare forms.
  enum class Form { kCopy, kCompare };

  // Checks `row`, adding each fault to `faults`; true when it has none. `required`: a
  // missing required member is a fault (rows of an input; not rows read from the database).
  // Afterwards, for each column whose member the row gives, present() has its bit (1 << i) and
  // value(i) its converted form.
  bool Check(const FileRow& row, Form form, Faults& faults, bool required = true);

  uint64_t present() const { return present_; }
  const std::string& value(size_t column) const { return values_[column]; }
  // Converts the given members of the last row checked again, to COPY fields.
  void ConvertForCopy(const FileRow& row);

  const TableSpec& table() const { return table_; }
  const std::string& source() const { return source_; }
  Codec& codec() { return codec_; }

  // A fault of `row` (member may be empty).
  Fault RowFault(const FileRow& row, std::string member, std::string reason) const;

 private:
  const TableSpec& table_;
  std::string source_;
  Codec codec_;
  std::vector<std::string> values_;
  uint64_t present_ = 0;
};

// The fault of an input that cannot be opened or read to its end.
Fault InputFault(const TableSpec& table, const RowInput& input, const ReadFault& fault);

// The faults of one row, as the import would list them (every check above, required members
// included); none when the row is good.
std::vector<Fault> CheckRow(const TableSpec& table, const std::string& source, const FileRow& row);

}  // namespace configdata
