// End to end against the test server: config-migrate, and the check executable's start-up with
// automatic migration, each on a scratch database of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "tests/support/scratch_db.h"
#include "tests/support/subprocess.h"

namespace {

using testsupport::RunResult;

// The registrations in order: 28, config_map twice.
const std::vector<std::string> kRegistrations = {
    "config_boss_melee", "config_boss_effect", "config_boss", "config_gift_cdk", "config_egg",
    "config_fight_rule", "config_fusion_material", "config_fusion_pet", "config_gift_item", "config_map",
    "config_map_model", "config_map", "config_map_node", "config_map_pit", "config_gift_pet", "server_list",
    "server_show", "config_shiny", "config_shop", "config_sign_in", "config_task", "config_tower_1",
    "config_tower_110", "config_tower_500", "config_tower_600", "config_talk", "dict_info", "dict_type",
};

class MigrateEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testsupport::ScratchDatabase::Create();
    if (!scratch_) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    WriteConfig(scratch_->fields().at("password"), "");
  }
  void WriteConfig(const std::string& pass, const std::string& extra) {
    const auto& f = scratch_->fields();
    dir_.Write("config.yaml", "database:\n  default:\n    type: pgsql\n    host: " + f.at("host") +
                                  "\n    port: " + f.at("port") + "\n    user: " + f.at("user") + "\n    pass: \"" +
                                  pass + "\"\n    name: " + f.at("dbname") + "\n" +
                                  (extra.empty() ? "" : "    extra: \"" + extra + "\"\n"));
  }
  RunResult Run(const std::string& program, std::vector<std::string> args = {},
                std::optional<std::string> autoMigrate = std::nullopt) {
    testsupport::RunSpec spec{testsupport::BinPath(program), std::move(args)};
    spec.workdir = dir_.path();
    spec.env["VORLANE_AUTOMIGRATE"] = std::move(autoMigrate);
    spec.env["KWIL_CONFIG_FILE"] = std::nullopt;
    spec.env["KWIL_CONFIG_PATH"] = std::nullopt;
    spec.env["KWIL_LOG_DEBUG"] = "false";
    return testsupport::Run(spec);
  }
  std::string Query(const std::string& sql) {
    auto db = scratch_->Connect();
    auto rows = db->Rows({sql});
    EXPECT_TRUE(rows.ok()) << sql;
    return rows.ok() && !rows->empty() ? rows->front()[0].value_or("NULL") : "";
  }
  // The report lines for every registration with `state`, config_map's second as `second`.
  static std::vector<std::string> Lines(const std::string& state, const std::string& second) {
    std::vector<std::string> out;
    bool seenMap = false;
    for (const std::string& t : kRegistrations) {
      bool again = t == "config_map" && seenMap;
      seenMap |= t == "config_map";
      out.push_back(t + " " + (again ? second : state));
    }
    return out;
  }

  std::optional<testsupport::ScratchDatabase> scratch_;
  testsupport::TempDir dir_;
};

TEST_F(MigrateEndToEndTest, CreatesEveryTableThenFindsNothingToDo) {
  RunResult first = Run("config-migrate");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(testsupport::Lines(first.out), Lines("created", "unchanged"));
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "27");

  // A re-run reads the catalog and changes nothing; a read-only session proves no DDL is sent.
  WriteConfig(scratch_->fields().at("password"), "default_transaction_read_only=on");
  RunResult again = Run("config-migrate");
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(testsupport::Lines(again.out), Lines("unchanged", "unchanged"));
  RunResult plan = Run("config-migrate", {"--plan"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.out, "");
}

TEST_F(MigrateEndToEndTest, PlanListsWhatDriftNeedsAndChangesNothing) {
  ASSERT_EQ(Run("config-migrate").status, 0);
  auto db = scratch_->Connect();
  ASSERT_FALSE(db->Exec({"DROP INDEX idx_config_shop_product_id"}));
  ASSERT_FALSE(db->Exec({"ALTER TABLE config_task ALTER COLUMN is_acceptable SET DEFAULT 7"}));
  ASSERT_FALSE(db->Exec({"COMMENT ON COLUMN dict_type.name IS 'stray'"}));
  WriteConfig(scratch_->fields().at("password"), "default_transaction_read_only=on");
  RunResult plan = Run("config-migrate", {"--plan"});
  ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_EQ(testsupport::Lines(plan.out),
            (std::vector<std::string>{
                "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_config_shop_product_id\" ON \"config_shop\" (\"product_id\");",
                "ALTER TABLE \"config_task\" ALTER COLUMN \"is_acceptable\" SET DEFAULT 1;",
                "COMMENT ON COLUMN \"dict_type\".\"name\" IS NULL;",
            }));
  EXPECT_EQ(Query("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_config_shop_product_id'"), "0");

  WriteConfig(scratch_->fields().at("password"), "");
  RunResult mend = Run("config-migrate");
  ASSERT_EQ(mend.status, 0) << mend.out << mend.err;
  auto lines = testsupport::Lines(mend.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "config_shop updated (1 statement)"), lines.end()) << mend.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "config_task updated (1 statement)"), lines.end()) << mend.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "dict_type updated (1 statement)"), lines.end()) << mend.out;
}

TEST_F(MigrateEndToEndTest, FourProcessesAtOnceCreateEachTableOnce) {
  std::vector<RunResult> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = Run("config-migrate"); });
  for (auto& t : threads) t.join();
  std::map<std::string, int> created;
  for (const RunResult& r : results) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& line : testsupport::Lines(r.out)) {
      EXPECT_TRUE(line.ends_with(" created") || line.ends_with(" unchanged")) << line;
      if (line.ends_with(" created")) created[line.substr(0, line.find(' '))]++;
    }
  }
  EXPECT_EQ(created.size(), 27u);
  for (const auto& [table, n] : created) EXPECT_EQ(n, 1) << table;
}

TEST_F(MigrateEndToEndTest, FailuresAreReportedAndTheRestGoesOn) {
  // A table in the way: rows, and no product_id, which the record declares NOT NULL.
  auto db = scratch_->Connect();
  ASSERT_FALSE(db->Exec({"CREATE TABLE config_shop (id bigserial PRIMARY KEY)"}));
  ASSERT_FALSE(db->Exec({"INSERT INTO config_shop DEFAULT VALUES"}));
  RunResult r = Run("config-migrate");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto lines = testsupport::Lines(r.out);
  ASSERT_EQ(lines.size(), kRegistrations.size()) << r.out;
  EXPECT_TRUE(lines[18].starts_with("config_shop failed: ")) << lines[18];
  EXPECT_NE(lines[18].find("contains null values"), std::string::npos) << lines[18];
  EXPECT_EQ(lines[19], "config_sign_in created");
  EXPECT_EQ(Query("SELECT count(*) FROM information_schema.columns WHERE table_name = 'config_shop'"), "1")
      << "the failed table is left as it was";

  WriteConfig("Wrong-Pass-42", "");
  RunResult refused = Run("config-migrate");
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("failed to connect database"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("password authentication failed"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("Wrong-Pass-42"), std::string::npos) << refused.err;
}

TEST_F(MigrateEndToEndTest, CheckExecutableMigratesAtStartUpWhenAskedTo) {
  RunResult off = Run("config-service-check", {}, "off");
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");

  RunResult on = Run("config-service-check", {}, "true");
  ASSERT_EQ(on.status, 0) << on.out << on.err;
  EXPECT_TRUE(on.out.ends_with("PASS\n")) << on.out;
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "27");
  EXPECT_EQ(Query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                  "(SELECT oid FROM pg_database WHERE datname = current_database())"),
            "0");

  // Again, read-only: any statement but the catalog reads would fail and show in the SQL log.
  WriteConfig(scratch_->fields().at("password"), "default_transaction_read_only=on");
  RunResult again = Run("config-service-check", {}, "true");
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("[WARN]"), std::string::npos) << again.out;
}

}  // namespace
