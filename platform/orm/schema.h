// The table a record maps to: columns, primary key and indexes, derived from its field table.
//
// BuildSchema is pure: the same table, name and time always give the same schema. Its rules:
//   Columns   plain fields in declaration order, included records expanded in place; a field
//             whose settings hold the flag "-" is skipped. Two fields giving the same column
//             name give one column, at the place of the first, defined by the one reached
//             through the fewest inclusions (on a tie, the first).
//   Names     the "column" setting, else the field name in lower snake case (ColumnName).
//   Types     without a "type" setting, by kind: integers by width in bits, plus one when
//             unsigned (up to 16 smallint, up to 32 integer, else bigint); the auto-increment
//             key smallserial/serial/bigserial by the same bounds; text varchar(N) with
//             "size:N", else text; times timestamptz; floats decimal; flags boolean. A "type"
//             setting of int, uint, bool, float, string, time or bytes (any letter case) takes
//             that kind's type at the field's own width; any other value is the column type as
//             written. Lists and nested records need a "type" setting.
//   NOT NULL  the "not null" setting (key columns are NOT NULL by being keys).
//   DEFAULT   a non-blank "default" setting, read by the field's kind: integers (0x, 0o, 0b
//             and leading-0 octal prefixes allowed) and floats written in shortest decimal;
//             texts unquoted (single, then double quotes stripped) and written as a literal;
//             lists and records as written; times read by ParseDateTime ("0" is midnight of
//             `now`'s day) and written with their UTC offset.
//   Key       the field named ID (auto-increment when it is an integer) and every winning
//             field with "primaryKey", in column order.
//   Comments  the "comment" setting exactly as written, quotes included.
//   Indexes   every field occurrence (repeats included) with an item whose key is exactly
//             index or uniqueIndex joins the index NAME of "index:NAME[,priority:N]"; an
//             empty NAME gives idx_TABLE_COLUMN from the field's derived name. Columns are
//             ordered by priority (default 10), ties in field order. "index,priority:1" has
//             the key "index,priority" and makes no index.
// A field that cannot be mapped (unreadable default or size, a list without a type, a name
// PostgreSQL would truncate) is an error naming the table and field.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/orm/fields.h"
#include "platform/orm/timestamp.h"

namespace orm {

// A column default as the database gives it back, to compare defaults without re-issuing them.
struct DefaultForm {
  enum class Kind { kNone, kInteger, kNumber, kText, kBool, kTime, kJson, kVerbatim };
  Kind kind = Kind::kNone;
  std::string value;  // the constant's text without quotes or casts; times in UTC
};

struct Column {
  std::string name;   // column name
  std::string field;  // the field's name
  Leaf source;        // the field that defines the column, as reached from the record
  std::string type;   // as written in DDL ("bigserial", "varchar(255)", "int[]")
  bool notNull = false;
  std::optional<std::string> defaultSQL;  // the DEFAULT expression, ready for SQL
  DefaultForm defaultForm;
  std::optional<std::string> comment;  // stored exactly as written
  bool primaryKey = false;
  bool autoIncrement = false;
  bool unique = false;  // a UNIQUE constraint of its own ("unique" flag)
};

struct Index {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;  // in index order; a column may appear twice
};

struct TableSchema {
  std::string table;
  std::vector<Column> columns;          // in column order
  std::vector<std::string> primaryKey;  // column names, in column order
  std::vector<Index> indexes;           // in order of first appearance

  const Column* Find(const std::string& column) const;
};

// The schema of table `table` for a record with `fields`; `now` dates time defaults.
base::Result<TableSchema> BuildSchema(const Fields& fields, const std::string& table, TimePoint now);

}  // namespace orm
