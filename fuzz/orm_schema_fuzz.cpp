// The schema mapper (orm::BuildSchema) and the statements that create its table
// (orm::CreateStatements) over hostile field tables. The input's first line is the table name;
// each further line is one field, "NAME|SETTINGS", of a record with one member of each value
// kind (in order: 8-bit, 16-bit optional, 32-bit and 64-bit unsigned integers, text, time,
// float, flag, list), and an included record of two fields with fixed settings.
//
// Properties: a schema or an error naming the table, never a crash; a schema's names are
// neither empty nor longer than PostgreSQL keeps, its columns unique, and its key and index
// columns among them; the statements hold no NUL byte.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/orm/ddl.h"
#include "platform/orm/fields.h"
#include "platform/orm/schema.h"

namespace {

struct Inner {
  int64_t ID = 0;
  std::string Name;
  static const orm::FieldsOf<Inner>& Fields() {
    using R = Inner;
    static const orm::FieldsOf<R> kFields{
        ORM_FIELD(ID, "id", "primaryKey"),
        ORM_FIELD(Name, "name", "size:32;index:idx_name"),
    };
    return kFields;
  }
};

struct Record {
  int8_t A = 0;
  std::optional<int16_t> B;
  uint32_t C = 0;
  uint64_t D = 0;
  std::string E;
  orm::TimePoint F{};
  float G = 0;
  bool H = false;
  std::vector<int32_t> I;
  Inner J;
};

constexpr size_t kFuzzedFields = 9;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> lines = fuzz::Lines(fuzz::Text(data, size));
  if (lines.empty()) return 0;
  const std::string table(lines[0]);
  std::vector<std::string_view> names(kFuzzedFields), settings(kFuzzedFields);
  for (size_t i = 0; i < kFuzzedFields && i + 1 < lines.size(); ++i) {
    const size_t bar = lines[i + 1].find('|');
    names[i] = lines[i + 1].substr(0, bar);
    settings[i] = bar == std::string_view::npos ? std::string_view() : lines[i + 1].substr(bar + 1);
  }
  using T = orm::Table<Record>;
  const orm::Fields fields{
      T::Col<&Record::A>(names[0], "", settings[0]), T::Col<&Record::B>(names[1], "", settings[1]),
      T::Col<&Record::C>(names[2], "", settings[2]), T::Col<&Record::D>(names[3], "", settings[3]),
      T::Col<&Record::E>(names[4], "", settings[4]), T::Col<&Record::F>(names[5], "", settings[5]),
      T::Col<&Record::G>(names[6], "", settings[6]), T::Col<&Record::H>(names[7], "", settings[7]),
      T::Col<&Record::I>(names[8], "", settings[8]), T::Include<&Record::J>("J"),
  };
  const orm::TimePoint now{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z

  auto schema = orm::BuildSchema(fields, table, now);
  if (!schema.ok()) {
    FUZZ_CHECK(!schema.error().Message().empty());
    return 0;
  }
  std::set<std::string> columns;
  for (const orm::Column& c : schema->columns) {
    FUZZ_CHECK(!c.name.empty() && c.name.size() <= 63);
    FUZZ_CHECK(columns.insert(c.name).second);
    FUZZ_CHECK(!c.type.empty());
    (void)orm::CanonicalType(c.type);
  }
  for (const std::string& key : schema->primaryKey) FUZZ_CHECK(columns.count(key) == 1);
  for (const orm::Index& index : schema->indexes) {
    FUZZ_CHECK(!index.name.empty() && index.name.size() <= 63);
    FUZZ_CHECK(!index.columns.empty());
    for (const std::string& column : index.columns) FUZZ_CHECK(columns.count(column) == 1);
  }
  for (const std::string& statement : orm::CreateStatements(*schema)) {
    FUZZ_CHECK(statement.find('\0') == std::string::npos);
  }
  return 0;
}
