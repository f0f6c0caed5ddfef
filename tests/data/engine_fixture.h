// What the engine's tests share: the tables, and a scratch database migrated by config-migrate
// with the two sessions an import uses, and imports of rows given in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/config/data/import.h"
#include "modules/config/data/tables.h"
#include "tests/support/scratch_db.h"
#include "tests/support/subprocess.h"

namespace configdata {

// Every table, in the process time zone the tools set.
inline const std::vector<TableSpec>& EngineTables() {
  static const std::vector<TableSpec> tables = [] {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    auto t = AllTables(std::chrono::system_clock::now());
    if (!t.ok()) std::abort();
    return std::move(*t);
  }();
  return tables;
}

inline const TableSpec& EngineTable(const std::string& name) {
  for (const TableSpec& t : EngineTables()) {
    if (t.table == name) return t;
  }
  std::abort();
}

// A JSON array of `rows` (JSON objects), one per line, as export writes it.
inline std::string RowsText(const std::vector<std::string>& rows) {
  if (rows.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t i = 0; i < rows.size(); ++i) out += rows[i] + (i + 1 < rows.size() ? ",\n" : "\n");
  return out + "]\n";
}

inline RowInput MemoryRows(const std::string& name, const std::string& text) {
  return RowInput::Memory(name, std::make_shared<const std::string>(text));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineTables();
    scratch_ = testsupport::ScratchDatabase::Create();
    if (!scratch_) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    dir_.Write("config.yaml", scratch_->ConfigYaml());
    testsupport::RunSpec spec{testsupport::BinPath("config-migrate"), {}};
    spec.workdir = dir_.path();
    spec.env = {{"KWIL_CONFIG_FILE", std::nullopt}, {"KWIL_CONFIG_PATH", std::nullopt}, {"KWIL_LOG_DEBUG", "false"}};
    testsupport::RunResult migrated = testsupport::Run(spec);
    ASSERT_EQ(migrated.status, 0) << migrated.out << migrated.err;
    db_ = scratch_->Connect();
    reader_ = scratch_->Connect();
    ASSERT_TRUE(db_ && reader_);
  }

  // One group of the given inputs, on the fixture's sessions.
  std::vector<ImportGroup> Group(std::vector<TableInput> inputs) const {
    return {ImportGroup{db_, reader_, std::move(inputs)}};
  }
  // Applies `rows` (JSON objects) to `table` from memory as one release.
  ImportResult Apply(const std::string& table, const std::vector<std::string>& rows, bool prune = false,
                     const std::string& note = "test") {
    ImportOptions options;
    options.prune = prune;
    options.release = {"tester", note};
    return Import(Group({{&EngineTable(table), MemoryRows(table, RowsText(rows)), {}}}), options);
  }
  std::string Value(const std::string& sql) {
    auto rows = db_->Rows({sql});
    EXPECT_TRUE(rows.ok()) << sql << ": " << (rows.ok() ? "" : rows.error().Message());
    return rows.ok() && !rows->empty() ? rows->front()[0].value_or("NULL") : "";
  }

  std::optional<testsupport::ScratchDatabase> scratch_;
  testsupport::TempDir dir_;
  std::shared_ptr<orm::DB> db_, reader_;
};

}  // namespace configdata
