// Query strings ("a=1&b=x+y&c=%2F") as connection parameters.
//
// Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace database {

// Parses `text` as a query string: pairs separated by "&", each split at its first "=", keys
// and values percent-decoded with "+" read as a space. A pair with no "=" or with an empty key
// is skipped; spaces and dots in a key become "_"; a later pair with the same key replaces
// the earlier one. Returns the pairs ordered by key, or an error for a bad percent escape
// ("invalid URL escape \"%zz\"").
base::Result<std::map<std::string, std::string>> ParseQuery(std::string_view text);

}  // namespace database
