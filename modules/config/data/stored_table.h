// What the database holds of a table, checked before rows are read or written: the table must
// be there with every column its record declares (config-migrate makes it so).
#pragma once

#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/orm/db.h"
#include "modules/config/data/tables.h"

namespace configdata {

// The columns of `table` as the database has them, in their order (the record's and any the
// record no longer declares); an error naming the table when it is missing, is no table, or
// lacks a column of the record.
base::Result<std::vector<std::string>> StoredColumns(orm::Tx& tx, const TableSpec& table);

// An error naming the first unique index of the record that the table lacks (or has, but not
// unique): an import relies on them to keep values unique.
base::Error CheckUniqueIndexes(orm::Tx& tx, const TableSpec& table);

// Runs SessionSettings (values.h) in `tx`: times in the process time zone, ISO dates.
base::Error UseSessionSettings(orm::Tx& tx);

}  // namespace configdata
