// The six file formats of the configuration reader, each loading text into the one variant
// tree (config.h). Internal to platform/config.
//
// Every parser throws ParseFailure on bad input, with a message that names the line where the
// parser gives one and never quotes the input's text (a broken line may hold a password).
// Nothing else escapes a parser. The limits of budget.h apply to each: nesting depth and the
// number of values, checked before or while the library builds its own tree.
#pragma once

#include <string>
#include <string_view>

#include "platform/config/budget.h"
#include "platform/config/config.h"

namespace conf::internal {

// Raised inside the parsers; turned into an Error at the boundary (Parse).
struct ParseFailure {
  std::string message;
  bool limit = false;  // a limit of budget.h was exceeded (the text may be fine otherwise)
};

Value ParseJson(std::string_view text);
Value ParseToml(std::string_view text);
Value ParseYaml(std::string_view text);
Value ParseIni(std::string_view text);
Value ParseXml(std::string_view text);
Value ParseProperties(std::string_view text);

// Text helpers shared by the parsers.
std::string_view Trim(std::string_view s);
std::string Lower(std::string_view s);

// Dotted names (INI sections and keys, properties keys): "redis.kwil" is the section "kwil"
// inside the section "redis". `depth` is the depth of `base` (0 for the top); new sections and
// values count against `budget`. Both throw ParseFailure naming `line` when a part is empty,
// a part names a value, or the result would lie deeper than kMaxDepth.
// The section at `path` under `base`, created as needed.
Value& DottedSection(Value& base, int depth, std::string_view path, int line, Budget& budget);
// Sets `value` at `key` under `section`; also throws when the key names a section.
void SetDotted(Value& section, int depth, std::string_view key, Value value, int line, Budget& budget);

}  // namespace conf::internal
