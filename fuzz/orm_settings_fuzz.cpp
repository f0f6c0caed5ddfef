// The column-settings language (orm::Settings::Parse) and the derivation of column names
// (orm::ColumnName) over hostile text.
//
// Properties: items written back as "key:value" / "key", joined by ";", parse to the same
// items; keys are trimmed and free of upper-case letters; Get and Has agree with the items;
// a column name is the field name in lower case with underscores added, and nothing else.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/orm/settings.h"

namespace {

std::string LowerWithoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '_') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  const orm::Settings settings = orm::Settings::Parse(text);
  std::string again;
  for (const orm::SettingItem& item : settings.items()) {
    FUZZ_CHECK(orm::TrimBlanks(item.key) == item.key);
    FUZZ_CHECK(item.key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ;:") == std::string::npos);
    FUZZ_CHECK(!item.flag || item.value.empty());
    FUZZ_CHECK(settings.Has(item.key));
    if (!item.flag) FUZZ_CHECK(settings.Get(item.key).has_value());
    if (!again.empty()) again += ';';
    again += item.key;
    if (!item.flag) again += ":" + item.value;
  }
  const orm::Settings reread = orm::Settings::Parse(again);
  FUZZ_CHECK(reread.items().size() == settings.items().size());
  for (size_t i = 0; i < reread.items().size(); ++i) {
    const orm::SettingItem& a = settings.items()[i];
    const orm::SettingItem& b = reread.items()[i];
    FUZZ_CHECK(a.key == b.key && a.value == b.value && a.flag == b.flag);
  }

  const std::string column = orm::ColumnName(text);
  FUZZ_CHECK(column.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
  FUZZ_CHECK(LowerWithoutUnderscores(column) == LowerWithoutUnderscores(text));
  FUZZ_CHECK(orm::ColumnName(column) == column);
  return 0;
}
