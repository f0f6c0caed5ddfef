// The tables config-data reads and writes, derived from the records' own field tables and
// JSON forms: nothing here is written per table.
//
// A table's file row carries every column of the table (orm::BuildSchema), in column order,
// each under one member name:
//   - the member of the record's JSON form whose field defines the column (orm::JSONMembers),
//     so "s_kill" travels as "skill" and "output_mons" as "pet_type_id";
//   - a column that the JSON form leaves out (its field's JSON tag is "-", or another field
//     took its JSON name) travels under its column name, or under "column:NAME" when another
//     member already has that name.
// Members of the JSON form that are no column (server_list's server_show, a loaded display
// entry) are not part of a file row.
//
// Per column the spec also says how the database holds the value (Storage), which bounds a
// value keeps (the field's value kind and the column's type both: an unsigned 32-bit field in
// an integer column holds 0 to 2147483647), and whether a row must give it.
//
// Specs are built once at start-up and read-only afterwards; safe to read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/orm/fields.h"
#include "platform/orm/schema.h"

namespace configdata {

// How the database holds a column's value: it decides the value's text forms both ways.
enum class Storage {
  kInteger,   // smallint, integer, bigint (serial forms included)
  kDecimal,   // numeric, numeric(p,s)
  kBool,      // boolean
  kText,      // text, varchar(N)
  kTime,      // timestamptz
  kJson,      // jsonb: a list as its JSON array, a nested record as its JSON object
  kArray,     // a PostgreSQL array of integers (int[])
  kListText,  // a list in a text column, as the text of its JSON array; '' is the empty list
};

struct ColumnSpec {
  std::string column;      // the column's name
  std::string member;      // the member that carries it in a file row
  orm::Column schema;      // its definition: type, NOT NULL, default, key
  const orm::Field* field = nullptr;  // the field that defines it: value kind, codec, nested table
  orm::Leaf leaf;          // that field as reached from the record
  Storage storage = Storage::kText;
  bool required = false;    // every file row must give it (NOT NULL without a default, and id)
  bool importTime = false;  // absent from a new row: the time of the import (createTime, updateTime)
  bool touched = false;     // absent from a changed row: the time of the import (updateTime)
  bool secret = false;      // its values are never printed (a password)
  // Integers, and the elements of lists: the bounds both the field and the column keep.
  int64_t min = 0;
  int64_t max = 0;
  size_t maxChars = 0;  // varchar(N): N characters; 0: no bound
  int precision = 0;    // numeric(p,s): p digits, s of them after the point; 0: no bound
  int scale = 0;
};

struct TableSpec {
  std::string table;
  std::string group;  // the database group that holds it
  const orm::Fields* fields = nullptr;
  std::shared_ptr<void> (*make)() = nullptr;  // a fresh record of the table's type
  orm::TableSchema schema;
  std::vector<ColumnSpec> columns;                // in column order
  std::vector<std::string> nonColumnMembers;      // JSON form members that are no column
  std::vector<std::vector<size_t>> uniqueKeys;    // the columns of each unique index
  size_t idColumn = 0;                            // the position of id

  std::string FileName() const { return table + ".json"; }
  // The column carried by member `name`, or -1.
  int MemberIndex(std::string_view name) const;
  int ColumnIndex(std::string_view column) const;
};

// Every table of the configuration and dictionary models, in registration order, each once.
// `now` dates time defaults (orm::BuildSchema). An error names a table this tool cannot
// handle (a column type it does not know): a fault of the records, found by the tests.
base::Result<std::vector<TableSpec>> AllTables(orm::TimePoint now);

// "an unsigned 32-bit integer", "a text", "a list of signed 32-bit integers", ...: the value
// kind of a column's field, for messages.
std::string KindText(const orm::ValueType& type);

}  // namespace configdata
