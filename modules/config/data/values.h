// One column's value in the forms it travels in: the database's (a field of COPY's text
// format) and the file's (the member's JSON form), each way.
//
// Database to file (export, plans, lint of the database): integers and texts as they are;
// times as RFC 3339 in the process time zone with their offset ("2026-12-16T13:04:05+08:00",
// fractions only when present, Z for UTC), exactly as the records' JSON form writes them; lists
// and nested records as their compact JSON (a record through its field table, so its members
// come in declaration order and zero members are left out); decimals as the shortest number
// that reads back; NULL as null. What the records could not hold (a jsonb list holding text, a
// list column with a text that is no JSON array) is written as it is stored, so nothing is
// lost and an import of it names the fault.
//
// File to database (import): the value is checked against the column first (its kind, the
// bounds of the field and of the column type, the length of a varchar, a numeric's digits, a
// list's elements, a nested record's members), then written as a COPY field. Times are read
// as the records' JSON form reads them (RFC 3339, or "YYYY-MM-DD HH:MM:SS" in the process time
// zone) and refused when finer than a microsecond, which the database cannot hold; texts are
// refused when they hold a NUL character, which it cannot store either.
//
// The export reads each column through SelectExpression and with the session settings of
// SessionSettings (time zone of the process, ISO dates). Not thread-safe: a Codec holds a
// scratch record; one per thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/orm/field_codec.h"
#include "modules/config/data/tables.h"

namespace configdata {

// The statements that make a transaction read times in the process time zone (TZ) and dates
// in ISO form; an error when the process has no named time zone.
base::Result<std::vector<std::string>> SessionSettings();

// The column as the export selects it (quoted; int[] as its JSON array).
std::string SelectExpression(const ColumnSpec& column, std::string_view alias = "");

// What a session must run before it reads values to compare (AppendCompareForm): times
// in UTC.
inline constexpr const char* kCompareSettings = "SET LOCAL TimeZone = 'UTC'";

class Codec {
 public:
  explicit Codec(const TableSpec& table) : scratch_(table.make()) {}

  // Appends the JSON form of the database's value `text` (nothing: NULL) of column `c`.
  void AppendJSONForm(const ColumnSpec& c, const std::optional<std::string>& text, std::string& out);

  // Checks `value` (a member of a file row) against column `c` and appends, to those given,
  // its COPY field to `copy` and its compare form to `compare`; on error appends nothing.
  // Messages read "want ..., got ...". Two values are stored alike exactly when their compare
  // forms are equal; a database value's compare form is AppendCompareForm's.
  base::Error Convert(const ColumnSpec& c, const orm::Json& value, std::string* copy, std::string* compare = nullptr);

  // Appends the compare form of the database's value `text` (not NULL), read through
  // SelectExpression in a session with kCompareSettings.
  void AppendCompareForm(const ColumnSpec& c, const std::string& text, std::string& out);

 private:
  void* Owner(const ColumnSpec& c) { return c.leaf.Reach(scratch_.get()); }
  // Every member of `value`, at any depth, is one of the record's JSON form.
  base::Error CheckRecord(const orm::Fields& fields, const orm::Json& value, const std::string& path);

  std::shared_ptr<void> scratch_;
  orm::Json json_;
};

// What a JSON value is, for messages: "null", "a flag", "a string", "an array", "an object",
// or a number as written (numbers are never secret enough to hide).
std::string Describe(const orm::Json& value);

}  // namespace configdata
