// The column-settings language of table records, and the derivation of column names.
//
// A field's settings are items separated by ";". In each item the key is the text before the
// first ":" (blanks trimmed, letter case ignored) and the value is the rest of the item, kept
// exactly as written (it may itself hold ":"). An item without ":" is a flag. Empty items and
// items of blanks are ignored. Example:
//
//   "not null;default:0;comment:'是否启用（1:启用，0:禁用）'"
//     -> {key "not null", flag}, {key "default", value "0"},
//        {key "comment", value "'是否启用（1:启用，0:禁用）'"}
//
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orm {

struct SettingItem {
  std::string key;    // trimmed, lower case
  std::string value;  // as written; empty for a flag
  bool flag = false;  // the item had no ":"
};

class Settings {
 public:
  // Parses `text`; never fails (every text is a list of items).
  static Settings Parse(std::string_view text);

  const std::vector<SettingItem>& items() const { return items_; }
  // True when an item has this key (lower case), as a flag or with a value.
  bool Has(std::string_view key) const;
  // The value of the last item with this key (lower case), or nothing.
  std::optional<std::string> Get(std::string_view key) const;

 private:
  std::vector<SettingItem> items_;
};

// The column name derived from a field name: lower snake case. An underscore goes before each
// upper-case letter that starts a new word; a run of upper-case letters stays one word (ID,
// CDK, IP) and so does such a run followed by a plural "s" (IDs); digits stay with the word
// before them. Only ASCII letters change case; other characters are kept.
//   MonID -> mon_id, MalePetIDs -> male_pet_ids, CDKCode -> cdk_code, SKill -> s_kill,
//   Trait1Idx -> trait1_idx, Shinyid -> shinyid, DeletedAt -> deleted_at
std::string ColumnName(std::string_view fieldName);

// `text` without leading and trailing blanks (space, tab, CR, LF).
std::string_view TrimBlanks(std::string_view text);

}  // namespace orm
