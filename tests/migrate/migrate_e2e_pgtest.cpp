// End to end against the test server: config-migrate, and the check executable's start-up with
// automatic migration, each on a scratch database of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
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

// Fixture that gives each test an empty PostgreSQL database and a temporary directory. SetUp
// writes a config.yaml there that points at the database, Run starts a built program with that
// directory as its working directory, and Query then looks at what the program left behind. A test
// that needs other connection settings rewrites config.yaml between runs, since each run is a new
// process.
class MigrateEndToEndTest : public ::testing::Test {
 protected:
  // Without a test server the whole test is skipped rather than failed. GTEST_SKIP returns from
  // SetUp, so WriteConfig never dereferences an empty scratch_.
  void SetUp() override {
    scratch_ = testsupport::ScratchDatabase::Create();
    if (!scratch_) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    WriteConfig(scratch_->fields().at("password"), "");
  }
  void WriteConfig(const std::string& pass, const std::string& extra) { WriteConfigFor(*scratch_, pass, extra); }
  // The password and `extra` go between double quotes unescaped, so neither may hold a quote or a
  // backslash. An empty `extra` leaves the key out altogether. The file is always config.yaml, so
  // the latest call decides which database the next run uses.
  void WriteConfigFor(const testsupport::ScratchDatabase& db, const std::string& pass, const std::string& extra = "") {
    const auto& f = db.fields();
    dir_.Write("config.yaml", "database:\n  default:\n    type: pgsql\n    host: " + f.at("host") +
                                  "\n    port: " + f.at("port") + "\n    user: " + f.at("user") + "\n    pass: \"" +
                                  pass + "\"\n    name: " + f.at("dbname") + "\n" +
                                  (extra.empty() ? "" : "    extra: \"" + extra + "\"\n"));
  }
  // The environment is pinned so that settings of the shell running the tests don't steer the
  // program. VORLANE_AUTOMIGRATE gets a value only when the caller passes one, and the two config
  // variables get none, which leaves the config.yaml of the working directory to be found.
  testsupport::RunSpec Spec(const std::string& program, std::vector<std::string> args = {},
                            std::optional<std::string> autoMigrate = std::nullopt) {
    testsupport::RunSpec spec{testsupport::BinPath(program), std::move(args)};
    spec.workdir = dir_.path();
    spec.env["VORLANE_AUTOMIGRATE"] = std::move(autoMigrate);
    spec.env["KWIL_CONFIG_FILE"] = std::nullopt;
    spec.env["KWIL_CONFIG_PATH"] = std::nullopt;
    spec.env["KWIL_LOG_DEBUG"] = "false";
    spec.env["NO_COLOR"] = "1";
    return spec;
  }
  RunResult Run(const std::string& program, std::vector<std::string> args = {},
                std::optional<std::string> autoMigrate = std::nullopt) {
    return testsupport::Run(Spec(program, std::move(args), std::move(autoMigrate)));
  }
  std::string Query(const std::string& sql) { return QueryOn(*scratch_, sql); }
  // Gives the first column of the first row as text: "NULL" for an SQL null, "" when there is no
  // row or the query failed. A failed query also fails the test, through the EXPECT, but doesn't
  // stop it.
  std::string QueryOn(const testsupport::ScratchDatabase& on, const std::string& sql) {
    auto db = on.Connect();
    auto rows = db->Rows({sql});
    EXPECT_TRUE(rows.ok()) << sql;
    return rows.ok() && !rows->empty() ? rows->front()[0].value_or("NULL") : "";
  }
  // The report lines for every registration with `state`, config_map's second as `second`,
  // then `summary`.
  static std::vector<std::string> Lines(const std::string& state, const std::string& second, const std::string& summary) {
    // Builds 29 lines, 28 registrations and the summary. With state "created" and second
    // "unchanged", index 9 is "config_map created" and index 11 "config_map unchanged", because
    // the first registration has already made the table by the time the second is reached.
    std::vector<std::string> out;
    bool seenMap = false;
    for (const std::string& t : kRegistrations) {
      // `again` has to be worked out before seenMap is updated, or the first config_map would
      // already count as the second.
      bool again = t == "config_map" && seenMap;
      seenMap |= t == "config_map";
      out.push_back(t + " " + (again ? second : state));
    }
    out.push_back(summary);
    return out;
  }
  // Waits (up to a minute) until a session of the scratch database waits for a lock in a
  // statement like `pattern`; false if none did.
  bool WaitUntilWaiting(const std::string& pattern) {
    auto monitor = scratch_->Connect();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (monitor && std::chrono::steady_clock::now() < deadline) {
      auto rows = monitor->Rows({"SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                 "wait_event_type = 'Lock' AND query LIKE $1",
                                 "watch"},
                                {pattern});
      if (rows.ok() && rows->front()[0] != std::optional<std::string>("0")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The lines of `text` holding `part`.
  static std::vector<std::string> Holding(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& line : testsupport::Lines(text)) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Empty until SetUp has created the database, and still empty in a skipped test.
  std::optional<testsupport::ScratchDatabase> scratch_;
  testsupport::TempDir dir_;
};

TEST_F(MigrateEndToEndTest, CreatesEveryTableThenFindsNothingToDo) {
  RunResult first = Run("config-migrate");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // The report has one line per registration, but the summary counts tables: 28 lines, 27 tables.
  EXPECT_EQ(testsupport::Lines(first.out),
            Lines("created", "unchanged", "27 tables: 27 created, 0 updated, 0 unchanged, 0 failed"));
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "27");

  // A re-run reads the catalog and changes nothing; a read-only session proves no DDL is sent.
  WriteConfig(scratch_->fields().at("password"), "default_transaction_read_only=on");
  RunResult again = Run("config-migrate");
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(testsupport::Lines(again.out),
            Lines("unchanged", "unchanged", "27 tables: 0 created, 0 updated, 27 unchanged, 0 failed"));
  EXPECT_EQ(again.err.find("warning"), std::string::npos) << again.err;
  // With nothing to do, --exit-code makes no difference and both forms end with 0. The drift test
  // below covers the other case, where it ends with 4.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--plan"}, {"--plan", "--exit-code"}}) {
    RunResult plan = Run("config-migrate", args);
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_EQ(plan.out, "-- no changes\n-- 27 tables: 0 to create, 0 to update, 27 unchanged, 0 failed\n");
  }
}

TEST_F(MigrateEndToEndTest, PlanListsWhatDriftNeedsAndChangesNothing) {
  ASSERT_EQ(Run("config-migrate").status, 0);
  auto db = scratch_->Connect();
  // Six changes that leave three tables out of step: config_shop loses an index and gains a
  // constraint, config_task gets a wrong default and a nullable column, dict_type a stray comment.
  // The row with NULL is what later makes SET NOT NULL fail, so it can go in only after DROP NOT
  // NULL.
  for (const char* sql : {
           "DROP INDEX idx_config_shop_product_id",
           "ALTER TABLE config_shop ADD CONSTRAINT config_shop_remark_key UNIQUE (remark)",
           "ALTER TABLE config_task ALTER COLUMN is_acceptable SET DEFAULT 7",
           "ALTER TABLE config_task ALTER COLUMN is_acceptable DROP NOT NULL",
           "INSERT INTO config_task (\"createTime\", \"updateTime\", task_id, is_acceptable) VALUES (now(), now(), 1, NULL)",
           "COMMENT ON COLUMN dict_type.name IS 'stray'",
       }) {
    ASSERT_FALSE(db->Exec({sql})) << sql;
  }
  // Sessions opened through the config are now read-only, so a plan that tried to change something
  // would get an error from the server.
  WriteConfig(scratch_->fields().at("password"), "default_transaction_read_only=on");
  // The whole expected output, line for line. Tables come in registration order, each in its own
  // transaction, with a comment line ahead of a step that drops something or is known to fail on
  // the present rows. The counts add up: 3 to update and 24 unchanged make 27.
  const std::vector<std::string> script = {
      "-- config_shop: update",
      "BEGIN;",
      "-- drops: the UNIQUE constraint \"config_shop_remark_key\" on \"remark\", which the record does not declare",
      "ALTER TABLE \"config_shop\" DROP CONSTRAINT \"config_shop_remark_key\";",
      "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_config_shop_product_id\" ON \"config_shop\" (\"product_id\");",
      "COMMIT;",
      "",
      "-- config_task: update",
      "BEGIN;",
      "-- will fail on 1 row: NULL in \"is_acceptable\"",
      "ALTER TABLE \"config_task\" ALTER COLUMN \"is_acceptable\" SET NOT NULL;",
      "ALTER TABLE \"config_task\" ALTER COLUMN \"is_acceptable\" SET DEFAULT 1;",
      "COMMIT;",
      "",
      "-- dict_type: update",
      "BEGIN;",
      "-- drops: the comment of \"name\"",
      "COMMENT ON COLUMN \"dict_type\".\"name\" IS NULL;",
      "COMMIT;",
      "",
      "-- 27 tables: 0 to create, 3 to update, 24 unchanged, 0 failed",
  };
  RunResult plan = Run("config-migrate", {"--plan"});
  ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_EQ(testsupport::Lines(plan.out), script);
  // Single-dash spellings are accepted too. Status 4 tells a caller that changes are pending,
  // while the printed script stays the same as without --exit-code.
  RunResult pending = Run("config-migrate", {"-plan", "-exit-code"});
  EXPECT_EQ(pending.status, 4) << pending.err;
  EXPECT_EQ(pending.out, plan.out);
  EXPECT_EQ(Query("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_config_shop_product_id'"), "0");

  // The script is what a run does: fed to psql, each table's transaction is whole or nothing
  // (config_task's NULL makes its own fail; the others go through).
  const std::string path = dir_.Write("plan.sql", plan.out);
  // psql connects with ConnInfo() and not through config.yaml, so the read-only setting doesn't
  // reach it. -X keeps a personal psqlrc from changing how the script runs.
  const std::string psql = "psql -q -X '" + scratch_->ConnInfo() + "' -f " + path + " >/dev/null 2>&1";
  // Without ON_ERROR_STOP, psql carries on after a failed statement and still exits with 0. That
  // is why the script gets past config_task to dict_type, and why the outcome has to be read from
  // the catalog below.
  EXPECT_EQ(std::system(psql.c_str()), 0);
  EXPECT_EQ(Query("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_config_shop_product_id'"), "1");
  // col_description gives SQL NULL once a comment is gone, which coalesce turns into "none".
  EXPECT_EQ(Query("SELECT coalesce(col_description('dict_type'::regclass, 5), 'none')"), "none");
  // SET NOT NULL fails first and aborts the transaction, so the server refuses the SET DEFAULT 1
  // after it and the COMMIT ends as a rollback. The default stays at the drifted 7.
  EXPECT_EQ(Query("SELECT column_default FROM information_schema.columns WHERE table_name = 'config_task' "
                  "AND column_name = 'is_acceptable'"),
            "7")
      << "config_task's transaction was rolled back whole";

  // Removing the row with the NULL takes away the only obstacle. The next run then has just
  // config_task left to mend, with the two statements from the plan, while config_shop and
  // dict_type were already put right by psql.
  ASSERT_FALSE(db->Exec({"DELETE FROM config_task"}));
  WriteConfig(scratch_->fields().at("password"), "");
  RunResult mend = Run("config-migrate");
  ASSERT_EQ(mend.status, 0) << mend.out << mend.err;
  auto lines = testsupport::Lines(mend.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "config_task updated (2 statements)"), lines.end()) << mend.out;
  EXPECT_EQ(lines.back(), "27 tables: 0 created, 1 updated, 26 unchanged, 0 failed");
}

TEST_F(MigrateEndToEndTest, FourProcessesAtOnceCreateEachTableOnce) {
  std::vector<RunResult> results(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of `results`, whose size is fixed beforehand, so no
  // lock is needed. The shared fixture members are only read while the threads run.
  for (auto& r : results) threads.emplace_back([&] { r = Run("config-migrate"); });
  for (auto& t : threads) t.join();
  std::map<std::string, int> created;
  for (const RunResult& r : results) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto lines = testsupport::Lines(r.out);
    ASSERT_EQ(lines.size(), kRegistrations.size() + 1) << r.out;
    EXPECT_TRUE(lines.back().starts_with("27 tables: ")) << lines.back();
    lines.pop_back();
    // Any process may win the race for a table, so a line may say either "created" or "unchanged";
    // "updated" or "failed" would mean that one process saw another's half-finished work.
    for (const std::string& line : lines) {
      EXPECT_TRUE(line.ends_with(" created") || line.ends_with(" unchanged")) << line;
      // The table name is the text before the first space. Counts are summed over all four
      // reports, so a table claimed by two processes shows up as 2.
      if (line.ends_with(" created")) created[line.substr(0, line.find(' '))]++;
    }
  }
  EXPECT_EQ(created.size(), 27u);
  // Together with the size check this proves that each of the 27 tables was created by exactly one
  // process, config_map included, although every process registers it twice.
  for (const auto& [table, n] : created) EXPECT_EQ(n, 1) << table;
}

TEST_F(MigrateEndToEndTest, FailuresAreReportedAndTheRestGoesOn) {
  // Tables in the way: config_shop has rows and no product_id, which the record declares NOT
  // NULL; config_tower_1 repeats a tower_level its unique index is to hold (the server's DETAIL
  // names it, on the same line).
  auto db = scratch_->Connect();
  for (const char* sql : {
           "CREATE TABLE config_shop (id bigserial PRIMARY KEY)",
           "INSERT INTO config_shop DEFAULT VALUES",
           "CREATE TABLE config_tower_1 (id bigserial PRIMARY KEY, \"createTime\" timestamptz NOT NULL, "
           "\"updateTime\" timestamptz NOT NULL, tower_level bigint NOT NULL DEFAULT 0)",
           "INSERT INTO config_tower_1 (\"createTime\", \"updateTime\", tower_level) VALUES (now(), now(), 7), "
           "(now(), now(), 7)",
       }) {
    ASSERT_FALSE(db->Exec({sql})) << sql;
  }
  // Status 1 means that the run took place but some tables failed. Status 2, further down, means
  // that it couldn't start.
  RunResult r = Run("config-migrate");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto lines = testsupport::Lines(r.out);
  ASSERT_EQ(lines.size(), kRegistrations.size() + 1) << r.out;
  // Index 18 is config_shop in registration order. The failing step is "createTime", also missing
  // from the hand-made table: a NOT NULL column without a default can't be added while a row
  // exists.
  EXPECT_TRUE(lines[18].starts_with("config_shop failed: add column \"createTime\": ERROR:  ")) << lines[18];
  EXPECT_NE(lines[18].find("contains null values"), std::string::npos) << lines[18];
  // The table right after the failed one is still created, so one failure doesn't end the run.
  EXPECT_EQ(lines[19], "config_sign_in created");
  EXPECT_TRUE(lines[21].starts_with("config_tower_1 failed: create the index \"idx_config_tower_1_tower_level\": "
                                    "ERROR:  could not create unique index"))
      << lines[21];
  EXPECT_NE(lines[21].find("; DETAIL:  Key (tower_level)=(7) is duplicated."), std::string::npos) << lines[21];
  EXPECT_EQ(lines.back(), "27 tables: 25 created, 0 updated, 0 unchanged, 2 failed");
  // Only the original id column is left: nothing that was tried on config_shop before or at the
  // error stays behind.
  EXPECT_EQ(Query("SELECT count(*) FROM information_schema.columns WHERE table_name = 'config_shop'"), "1")
      << "the failed table is left as it was";

  // A wrong password must stop the run before any report line, so standard output is empty. The
  // error has to carry the server's reason but not repeat the password itself.
  WriteConfig("Wrong-Pass-42", "");
  RunResult refused = Run("config-migrate");
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("failed to connect database"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("password authentication failed"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("Wrong-Pass-42"), std::string::npos) << refused.err;
}

TEST_F(MigrateEndToEndTest, CheckExecutableMigratesAtStartUpWhenAskedTo) {
  // With "off" the executable starts and succeeds against an empty database, which shows that the
  // tables found after the next run come from the migration.
  RunResult off = Run("config-service-check", {}, "off");
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");

  RunResult on = Run("config-service-check", {}, "true");
  ASSERT_EQ(on.status, 0) << on.out << on.err;
  EXPECT_TRUE(on.out.ends_with("PASS\n")) << on.out;
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "27");
  // Advisory locks are listed in pg_locks with the database they belong to, so filtering by it
  // leaves out locks of tests running on other databases of the same server.
  EXPECT_EQ(Query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                  "(SELECT oid FROM pg_database WHERE datname = current_database())"),
            "0");

  // Again, read-only: any statement but the catalog reads would fail and show in the SQL log.
  WriteConfig(scratch_->fields().at("password"), "default_transaction_read_only=on");
  RunResult again = Run("config-service-check", {}, "true");
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("[WARN]"), std::string::npos) << again.out;
}

TEST_F(MigrateEndToEndTest, ADatabaseThatCannotHoldTheCommentsIsToldOnce) {
  const std::string pass = scratch_->fields().at("password");
  // Declared outside the loop so that the last database, the EUC_CN one, outlives it. config.yaml
  // still points there when the check executable is started below.
  std::optional<testsupport::ScratchDatabase> last;
  for (const std::string encoding : {"LATIN1", "EUC_CN"}) {
    SCOPED_TRACE(encoding);
    // PostgreSQL takes an encoding that differs from the template's only with template0, and the C
    // locale goes with any encoding.
    last = testsupport::ScratchDatabase::Create("ENCODING '" + encoding + "' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
    ASSERT_TRUE(last);
    WriteConfigFor(*last, pass);
    RunResult r = Run("config-migrate");
    EXPECT_EQ(r.status, 1) << r.err;
    auto lines = testsupport::Lines(r.out);
    ASSERT_EQ(lines.size(), kRegistrations.size() + 1) << r.out;
    EXPECT_EQ(lines[0], "config_boss_melee failed: the database's encoding is " + encoding +
                            ", which cannot hold the tables' comments (Chinese text): migrate into a database created "
                            "with ENCODING 'UTF8'");
    // Only the first registration gives the full reason. The others refer to it by table name,
    // which keeps 28 lines from repeating the same long message; the next check, that the encoding
    // is named once in both streams together, holds that rule.
    EXPECT_EQ(lines[1], "config_boss_effect failed: not migrated: the migration run of this database could not begin "
                        "(see table config_boss_melee)");
    EXPECT_EQ(Holding(r.out + r.err, encoding).size(), 1u) << r.out << r.err;
    EXPECT_EQ(lines.back(), "27 tables: 0 created, 0 updated, 0 unchanged, 27 failed");
    EXPECT_EQ(QueryOn(*last, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
  }
  // At start-up: one error line per registration, the encoding named in the first only.
  RunResult start = Run("config-service-check", {}, "true");
  // Unlike config-migrate, which ends with 1 here, the check executable logs the failed migration
  // and goes on to pass.
  EXPECT_EQ(start.status, 0) << start.out << start.err;
  EXPECT_TRUE(start.out.ends_with("PASS\n")) << start.out;
  EXPECT_EQ(Holding(start.out, "[ERRO]").size(), kRegistrations.size()) << start.out;
  EXPECT_EQ(Holding(start.out, "EUC_CN").size(), 1u) << start.out;

  // SQL_ASCII stores the bytes as sent, unchecked: the comments read back as written.
  auto ascii = testsupport::ScratchDatabase::Create("ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
  ASSERT_TRUE(ascii);
  WriteConfigFor(*ascii, pass);
  ASSERT_EQ(Run("config-migrate").status, 0);
  RunResult again = Run("config-migrate");
  // An unchanged second run shows that the comments read from the catalog equal the declared ones.
  // If the bytes had been altered on the way, every run would find a difference again.
  EXPECT_EQ(testsupport::Lines(again.out).back(), "27 tables: 0 created, 0 updated, 27 unchanged, 0 failed") << again.out;
  // The single quotes inside the expected string are part of the stored comment, not SQL quoting.
  EXPECT_EQ(QueryOn(*ascii, "SELECT col_description(attrelid, attnum) FROM pg_attribute WHERE attrelid = "
                            "'config_shop'::regclass AND attname = 'product_id'"),
            "'商品ID'");
}

TEST_F(MigrateEndToEndTest, AtStartUpEachFailedRegistrationLogsOneErrorLine) {
  auto db = scratch_->Connect();
  // A view takes the name config_egg in the same namespace as tables, so the table can't be
  // created. pg_tables doesn't list views, hence 26 at the end rather than 27.
  ASSERT_FALSE(db->Exec({"CREATE VIEW config_egg AS SELECT 1 AS x"}));
  RunResult r = Run("config-service-check", {}, "true");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("PASS\n")) << r.out;
  const auto errors = Holding(r.out, "[ERRO]");
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_TRUE(errors[0].ends_with(": migrate table config_egg failed: table config_egg: a relation of that name exists "
                                  "and is not a table"))
      << errors[0];
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "26");
}

TEST_F(MigrateEndToEndTest, AtStartUpAWaitForTheMigrationLockSaysWhoHoldsIt) {
  auto holder = scratch_->Connect();
  ASSERT_TRUE(holder);
  // The name is set so that the expected warning can quote it, next to the session's state.
  ASSERT_FALSE(holder->Exec({"SET application_name = 'holder-app'"}));
  // Takes the same advisory lock key as the migration. The lock belongs to the session and not to
  // a transaction, so it stays held between the two Exec calls for as long as `holder` is
  // connected.
  ASSERT_FALSE(holder->Exec({"SELECT pg_advisory_lock(7743773997643164007)"}));
  testsupport::Child check(Spec("config-service-check", {}, "true"));
  // The lock may be released only after the first line of output has arrived. Released earlier,
  // the migration might never have to wait and there would be no warning to check.
  ASSERT_TRUE(check.WaitForLines(1, std::chrono::seconds(60)));
  ASSERT_FALSE(holder->Exec({"SELECT pg_advisory_unlock(7743773997643164007)"}));
  RunResult r = check.Wait();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = testsupport::Lines(r.out);
  EXPECT_NE(lines[0].find("[WARN] "), std::string::npos) << lines[0];
  // "waited 0s" shows that the warning comes as soon as the lock is found taken, not after some
  // first interval, and "idle" that the holder has no statement running.
  EXPECT_TRUE(lines[0].ends_with(": waiting for the migration lock, held by process " +
                                 std::to_string(holder->SessionPID()) + " (holder-app, idle) (waited 0s of 5m0s)"))
      << lines[0];
  EXPECT_TRUE(r.out.ends_with("PASS\n")) << r.out;
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "27");
}

TEST_F(MigrateEndToEndTest, ReadsOfALockedTableWaitNoLongerThanOneTry) {
  ASSERT_EQ(Run("config-migrate").status, 0);
  auto holder = scratch_->Connect();
  ASSERT_TRUE(holder);
  // A long transaction that has read config_task, while config_task needs a change.
  ASSERT_FALSE(holder->Exec({"ALTER TABLE config_task ALTER COLUMN is_acceptable SET DEFAULT 7"}));
  ASSERT_FALSE(holder->Exec({"BEGIN"}));
  // The open transaction keeps its ACCESS SHARE lock on config_task until it ends. That conflicts
  // with the ACCESS EXCLUSIVE lock ALTER TABLE wants, although the session itself is doing
  // nothing.
  ASSERT_FALSE(holder->Exec({"SELECT count(*) FROM config_task"}));

  // One try waits at most 300 ms and all tries together 3 s. The two options are also given in
  // their two spellings, with a space and with an equals sign.
  testsupport::Child migrate(Spec("config-migrate", {"--lock-timeout", "300ms", "--lock-wait=3s"}));
  // config_task's tries go on for three seconds. A plain read meanwhile queues behind a
  // waiting ALTER for one try at most, never for the whole wait.
  ASSERT_TRUE(WaitUntilWaiting("ALTER TABLE \"config_task\"%"));
  auto reader = scratch_->Connect();
  ASSERT_TRUE(reader);
  // The limit lies between the two times: 1500 ms is well over one try of 300 ms but only half of
  // the 3 s wait. A read stuck behind a single ALTER that waited throughout would therefore be
  // cancelled, while one held up by a single try gets through.
  ASSERT_FALSE(reader->Exec({"SET statement_timeout = '1500ms'"}));
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(reader->Exec({"SELECT count(*) FROM config_task"})) << "a read waited for the whole wait";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The holder rolls back only after the run has ended. Letting go earlier would let a later try
  // succeed, and the failure checked below would not happen.
  RunResult r = migrate.Wait();
  ASSERT_FALSE(holder->Exec({"ROLLBACK"}));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string heldBy = "held by process " + std::to_string(holder->SessionPID()) +
                             " (migrate_e2e_pgtest, idle in transaction)";
  const auto failed = Holding(r.out, " failed: ");
  ASSERT_EQ(failed.size(), 1u) << r.out;
  // The number of tries depends on timing, so the checks match the text on either side of it and
  // leave the number open.
  EXPECT_TRUE(failed[0].starts_with("config_task failed: could not lock the table within 3s (")) << failed[0];
  EXPECT_NE(failed[0].find(" tries of 300ms), " + heldBy + ": set the default of column \"is_acceptable\": ERROR:  "
                           "canceling statement due to lock timeout"),
            std::string::npos)
      << failed[0];
  // The notice about the wait appears once on standard error, not once per try.
  EXPECT_EQ(Holding(r.err, "config-migrate: table config_task: waiting for its lock, " + heldBy).size(), 1u) << r.err;
}

TEST_F(MigrateEndToEndTest, CtrlCFinishesOrRollsBackTheTableUnderWayAndExits130) {
  // An uncommitted table of another session holds the fourth table's name: the run waits there.
  auto holder = scratch_->Connect();
  ASSERT_TRUE(holder);
  ASSERT_FALSE(holder->Exec({"BEGIN"}));
  ASSERT_FALSE(holder->Exec({"CREATE TABLE config_gift_cdk (x int)"}));
  testsupport::Child migrate(Spec("config-migrate", {"--lock-timeout=100ms"}));
  // The signal must arrive while the run is stuck on the fourth table. Sent sooner, it could stop
  // the run with fewer than three tables created.
  ASSERT_TRUE(WaitUntilWaiting("CREATE TABLE \"config_gift_cdk\"%"));
  ASSERT_EQ(kill(migrate.pid(), SIGINT), 0);
  // The other session still holds the name at this point, so the fourth table can't have been
  // finished; the run can end only by giving it up.
  RunResult r = migrate.Wait();
  ASSERT_FALSE(holder->Exec({"ROLLBACK"}));
  // 130 is the shell's convention for a process ended by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  auto lines = testsupport::Lines(r.out);
  // Four tables and the summary. Those not reached get no line of their own but are counted: 3
  // created, 1 failed and 23 not reached make 27.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[2], "config_boss created");
  EXPECT_EQ(lines[3], "config_gift_cdk failed: interrupted; the table was left as it was");
  EXPECT_EQ(lines[4], "27 tables: 3 created, 0 updated, 0 unchanged, 1 failed, 23 not reached");
  EXPECT_NE(r.err.find("config-migrate: interrupted by SIGINT"), std::string::npos) << r.err;
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "3");
}

TEST_F(MigrateEndToEndTest, OptionsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;  // on standard error, or standard output for help
  };
  // Values fail in two ways. "0s", "25h" and "-1s" are valid durations outside 1ms to 24h, while
  // "soon" and "5" can't be read as durations at all, and the error passes on the parser's reason.
  const Case cases[] = {
      {{"-h"}, 0, "usage: config-migrate"},
      {{"--help"}, 0, "--lock-timeout D"},
      {{"--exit-code"}, 2, "config-migrate: --exit-code goes with --plan"},
      {{"--lock-timeout"}, 2, "config-migrate: --lock-timeout needs a value"},
      {{"--lock-timeout", "0s"}, 2, "invalid value \"0s\" for --lock-timeout: not from 1ms to 24h"},
      {{"--lock-wait=25h"}, 2, "invalid value \"25h\" for --lock-wait: not from 1ms to 24h"},
      {{"--lock-wait=-1s"}, 2, "invalid value \"-1s\" for --lock-wait: not from 1ms to 24h"},
      {{"--lock-wait=soon"}, 2, "invalid value \"soon\" for --lock-wait: time: invalid duration \"soon\""},
      {{"--lock-waits=1s"}, 2, "config-migrate: unknown argument --lock-waits=1s"},
      {{"--lock-timeout", "5"}, 2, "time: missing unit in duration \"5\": add a unit, such as 5s"},
  };
  for (const Case& c : cases) {
    RunResult r = Run("config-migrate", c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.says), std::string::npos) << r.out << r.err;
    // A usage error is the error and where the options are, not the whole help.
    if (c.status == 2) {
      // Drops the first line, the error itself, and compares all the rest. If there were no line
      // break, npos + 1 wraps to 0 and the whole text is compared, which fails as it should.
      EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "Run config-migrate --help for the options.\n");
    }
  }
  // The config in place is valid, so an option let through by mistake would have created tables by
  // now.
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
}

}  // namespace
