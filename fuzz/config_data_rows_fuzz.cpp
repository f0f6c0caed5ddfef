// config-data's reading of a table's file over hostile bytes: the input is written as the file
// of config_shiny (the colour filter, lists, texts, times) or config_map_model (a decimal, a list
// held as text), chosen by its first byte, read row by row (configdata::ReadRows) and each value
// checked and converted (configdata::Codec::Convert), and each row read again from its offset.
//
// Properties: rows or an error naming the file, never a crash; a row holds values only for the
// table's members; every value converts to a COPY field that is one field (no raw tab, line
// feed or carriage return, no NUL: a value can neither end its row nor start another) or is
// refused with a reason, and its compare form is non-empty; a row read again from where the
// first reading said it starts is the same row.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "fuzz/fuzz_input.h"
#include "modules/config/data/row_file.h"
#include "modules/config/data/tables.h"
#include "modules/config/data/values.h"

namespace {

const std::vector<configdata::TableSpec>& Tables() {
  static const std::vector<configdata::TableSpec> tables = [] {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    auto all = configdata::AllTables(std::chrono::system_clock::now());
    FUZZ_CHECK(all.ok());
    std::vector<configdata::TableSpec> out;
    for (auto& t : *all) {
      if (t.table == "config_shiny" || t.table == "config_map_model") out.push_back(std::move(t));
    }
    return out;
  }();
  return tables;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const configdata::TableSpec& table = Tables()[data[0] % Tables().size()];
  static const std::string path = "/tmp/config_data_rows_fuzz." + std::to_string(getpid()) + ".json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  configdata::Codec codec(table);
  auto file = configdata::RowFile::Open(path);
  FUZZ_CHECK(file.ok());
  struct Read {
    uint64_t offset;
    size_t index, line;
    std::vector<std::optional<orm::Json>> values;
  };
  std::vector<Read> rows;
  base::Error err = (*file)->ReadAll(table, [&](configdata::FileRow& row) {
    FUZZ_CHECK(row.values.size() == table.columns.size());
    if (row.object && rows.size() < 64) rows.push_back({row.offset, row.index, row.line, row.values});
    for (size_t i = 0; i < row.values.size(); ++i) {
      if (!row.values[i]) continue;
      std::string copy, compare;
      if (codec.Convert(table.columns[i], *row.values[i], &copy, &compare)) continue;
      FUZZ_CHECK(copy.find_first_of(std::string("\t\n\r\0", 4)) == std::string::npos);  // one COPY field
      FUZZ_CHECK(!compare.empty());
    }
  });
  FUZZ_CHECK(!err || err.Message().rfind(path, 0) == 0);  // the error names the file
  // A row read again from where it starts is the same row.
  for (const Read& r : rows) {
    size_t seen = 0;
    base::Error again = (*file)->ReadAt(table, r.offset, r.index, r.line, [&](configdata::FileRow& row) {
      ++seen;
      FUZZ_CHECK(row.index == r.index && row.line == r.line && row.values == r.values);
    });
    FUZZ_CHECK(!again && seen == 1);
  }
  return 0;
}
