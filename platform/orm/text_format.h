// Values in the server's text forms, for data that travels beside a statement rather than in
// it: array literals for parameters (`= ANY($1::text[])`) and the fields of COPY's text format.
//
// Whatever the bytes of an element or field, the server reads back exactly those bytes (a NUL
// byte excepted, which PostgreSQL's text types cannot hold). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orm {

// The array literal of `items`, every element double-quoted with " and \ escaped:
// {"a","b\"c"}; {} for none. Send it as a text parameter and cast it in SQL ($1::text[]).
std::string TextArrayLiteral(const std::vector<std::string>& items);

// Appends `text` as one field of COPY's text format: backslash, tab, line feed and carriage
// return escaped (\\, \t, \n, \r), so the field can neither end early nor read as NULL (\N).
// Fields are separated by a tab and rows end in a line feed; the caller writes those.
void AppendCopyField(std::string& out, std::string_view text);

}  // namespace orm
