// What lint checks beyond a value's kind and bounds, as data: the columns that hold one of a
// set of named constants, the bounds of the colour filter, and the references between tables
// of this system, read off the tables' descriptions and column comments.
//
// References whose target is outside this system (item, pet, skill, title, plot, reward and
// user IDs; config_pet_boss, elf_gift and the item configuration table, which the comments
// name) are not checked; docs/config-data.md lists both kinds.
//
// Tables of constants; safe to read from any thread once service::signStageDays is built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace configdata {

struct NamedValue {
  int64_t value;
  std::string name;
};

// A column whose values are named constants.
struct ConstantRule {
  std::string table;
  std::string member;
  std::string what;                // "CDK type"
  std::vector<NamedValue> values;  // the allowed ones
};

// A member of the colour filter (config_shiny.color) with its named bounds.
struct BoundRule {
  std::string member;  // in the filter's JSON form
  int64_t min;
  std::string minName;
  int64_t max;
  std::string maxName;
};

// A column (or each element of a list column) that names a row of another table by one of
// its columns. A value equal to the column's default 0 means "none", as does null.
struct Reference {
  std::string table;
  std::string member;
  std::string target;        // the table referred to
  std::string targetMember;  // the member that identifies its rows
};

const std::vector<ConstantRule>& ConstantRules();
const std::vector<BoundRule>& ColourFilterBounds();
const std::vector<Reference>& References();

// Where the colour filter lives, and the CDK codes.
inline constexpr const char* kFilterTable = "config_shiny";
inline constexpr const char* kFilterMember = "color";
inline constexpr const char* kCodeTable = "config_gift_cdk";
inline constexpr const char* kCodeMember = "cdk_code";
inline constexpr const char* kScriptTable = "config_boss";
inline constexpr const char* kScriptMember = "script";

}  // namespace configdata
