// The two text forms rows travel in: JSON text (the files) and COPY's text format (the
// database), written and read without building value trees, for speed.
//
// AppendJSONString writes exactly what the JSON writer of the records' JSON form
// (nlohmann::json::dump without ASCII escaping) writes for the same text, so an exported file
// equals the records' JSON form byte for byte. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace configdata {

// Appends `text` as a JSON string: quote and backslash escaped, \b \f \n \r \t for those
// control characters and \u00XX (lower-case hex) for the others below 0x20; everything else,
// UTF-8 included, as it is. False, with nothing appended, when `text` is not valid UTF-8.
bool AppendJSONString(std::string& out, std::string_view text);

// Splits one row of COPY's text format (without its line feed) into its fields, undoing the
// backslash escapes; \N alone is NULL (nothing). Reuses `fields` and its strings.
void SplitCopyRow(std::string_view row, std::vector<std::optional<std::string>>& fields);

}  // namespace configdata
