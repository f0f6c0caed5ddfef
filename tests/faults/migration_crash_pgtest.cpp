// PostgreSQL dying in the middle of a migration, on a server of the test's own: killed outright
// (every server process at once) or by losing the one backend that serves the migration (the
// server then recovers by itself). Afterwards every table is either as it was before the run
// or exactly as a clean migration makes it, never half-created or half-altered; once the
// server is back, a new run completes the schema, which then lists the same as a clean
// migration.
//
// The points are reached deterministically by making the migration wait on a lock held by
// another session: an uncommitted relation with the name of a table or an index the migration
// is about to create (in an open transaction), or the migration lock itself. Further points are
// taken on the fly, killing the server as soon as a given number of tables exist.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "platform/orm/db.h"
#include "tests/support/own_postgres.h"
#include "tests/support/schema_listing.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::OwnPostgres;
using testsupport::RunResult;
using testsupport::SchemaListing;

// The tables in the order they are first registered.
const std::vector<std::string> kTables = {
    "config_boss_melee", "config_boss_effect", "config_boss", "config_gift_cdk", "config_egg",
    "config_fight_rule", "config_fusion_material", "config_fusion_pet", "config_gift_item", "config_map",
    "config_map_model", "config_map_node", "config_map_pit", "config_gift_pet", "server_list", "server_show",
    "config_shiny", "config_shop", "config_sign_in", "config_task", "config_tower_1", "config_tower_110",
    "config_tower_500", "config_tower_600", "config_talk", "dict_info", "dict_type",
    // config-migrate's alone: config-data's releases.
    "config_release", "config_release_row",
};

// What the check executable's start-up makes of `clean`: the same but the releases' tables.
template <class Listing>
Listing WithoutReleases(Listing clean) {
  clean.erase("config_release");
  clean.erase("config_release_row");
  return clean;
}

// The session advisory lock that migration runs take in turn.
constexpr const char* kMigrationLockKey = "7743773997643164007";

enum class Program { kMigrate, kCheck };
enum class Crash { kServer, kBackend };

class MigrationCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KWIL_TEST_PG_DSN")) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    std::string why;
    pg_ = OwnPostgres::Create(&why);
    ASSERT_TRUE(pg_) << why;
    ASSERT_FALSE(pg_->Start());
    CreateDatabase("clean");
    RunResult r = Run(Program::kMigrate, "clean");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    clean_ = List("clean");
    ASSERT_EQ(clean_.size(), kTables.size());
  }

  std::shared_ptr<orm::DB> Connect(const std::string& db) {
    auto c = orm::DB::Open(pg_->ConnInfo(db), {});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  void CreateDatabase(const std::string& name) {
    auto admin = Connect("postgres");
    ASSERT_TRUE(admin);
    ASSERT_FALSE(admin->Exec({"CREATE DATABASE " + name}));
  }

  SchemaListing List(const std::string& db) {
    auto c = Connect(db);
    if (!c) return {};
    auto listing = testsupport::ListSchema(*c);
    EXPECT_TRUE(listing.ok()) << listing.error().Message();
    return listing.ok() ? *listing : SchemaListing{};
  }

  // Runs config-migrate, or the check executable with migration on, against `db`.
  RunResult Run(Program program, const std::string& db) {
    auto dir = std::make_shared<testsupport::TempDir>();
    dir->Write("config.yaml", pg_->ConfigYaml(db));
    testsupport::RunSpec spec{testsupport::BinPath(program == Program::kMigrate ? "config-migrate"
                                                                                 : "config-service-check"),
                              {}};
    spec.workdir = dir->path();
    spec.env["VORLANE_AUTOMIGRATE"] = "true";
    spec.env["KWIL_CONFIG_FILE"] = std::nullopt;
    spec.env["KWIL_CONFIG_PATH"] = std::nullopt;
    spec.env["KWIL_LOG_DEBUG"] = "false";
    spec.timeout = 90s;
    return testsupport::Run(spec);
  }

  std::future<RunResult> RunAsync(Program program, const std::string& db) {
    return std::async(std::launch::async, [this, program, db] { return Run(program, db); });
  }

  // The backend of `db` whose last statement is like `pattern` and waits for a lock, once
  // there is one; 0 when `run` ended first or a minute went by.
  pid_t WaitForStatement(const std::string& db, const std::string& pattern, std::future<RunResult>& run) {
    auto monitor = Connect("postgres");
    if (!monitor) return 0;
    const std::string sql =
        "SELECT pid FROM pg_stat_activity WHERE datname = $1 AND query LIKE $2 AND wait_event_type = 'Lock' "
        "AND pid <> pg_backend_pid()";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto rows = monitor->Rows({sql, "watch the migration"}, {db, pattern});
      if (rows.ok() && !rows->empty()) return static_cast<pid_t>(std::stol(rows->front()[0].value_or("0")));
      if (run.wait_for(5ms) == std::future_status::ready) return 0;
    }
    return 0;
  }

  void Inflict(Crash how, pid_t backend) {
    if (how == Crash::kServer) {
      pg_->Kill();
    } else {
      pg_->KillBackend(backend);
    }
  }

  // Brings the server back (after a kill) or waits until it has recovered (after a backend
  // was lost).
  void Recover() { ASSERT_FALSE(pg_->Start()) << pg_->Log(); }

  // Each table of `got` as in `before` when its index in kTables is at or past `firstUntouched`,
  // else as in the clean migration.
  void ExpectTables(const SchemaListing& got, const SchemaListing& before, size_t firstUntouched,
                    const std::string& point) {
    SchemaListing want;
    for (size_t i = 0; i < kTables.size(); ++i) {
      const SchemaListing& from = i < firstUntouched ? clean_ : before;
      if (auto it = from.find(kTables[i]); it != from.end()) want[kTables[i]] = it->second;
    }
    for (const auto& [table, lines] : before) {
      if (want.count(table) == 0) want[table] = lines;  // tables the migration does not know
    }
    EXPECT_EQ(got, want) << point;
  }

  // The run's report: from the first failed table on, every table failed (the run stops
  // once its session is gone, even when the server is back in time for a new one).
  static void ExpectStoppedAtTheFirstFailure(const std::string& report, bool someFailed = true) {
    bool failing = false;
    for (const std::string& line : testsupport::Lines(report)) {
      if (line.find(" tables: ") != std::string::npos) continue;  // the summary
      failing |= line.find(" failed: ") != std::string::npos;
      if (failing) {
        EXPECT_NE(line.find(" failed: "), std::string::npos) << line << "\n" << report;
      }
    }
    if (someFailed) {
      EXPECT_TRUE(failing) << report;
    }
  }

  std::unique_ptr<OwnPostgres> pg_;
  SchemaListing clean_;
};

// A point where the migration waits for another session.
struct HeldPoint {
  const char* name;
  Program program;
  Crash crash;
  std::vector<std::string> before;  // run (committed) on the database first
  std::vector<std::string> holder;  // the other session's statements, its transaction left open
  std::string waitsAt;              // the statement the migration then waits in (LIKE pattern)
  size_t firstUntouched;            // tables before this index in kTables are done when it dies
};

TEST_F(MigrationCrash, AtHeldPointsNothingIsHalfDoneAndARerunCompletesTheSchema) {
  const std::vector<std::string> drift = {
      "ALTER TABLE config_task ALTER COLUMN is_acceptable SET DEFAULT 7",
      "COMMENT ON COLUMN config_task.task_id IS 'stray'",
      "DROP INDEX idx_config_task_deleted_at",
  };
  const HeldPoint points[] = {
      {"waiting for the migration lock", Program::kMigrate, Crash::kServer, {},
       {"SELECT pg_advisory_lock(" + std::string(kMigrationLockKey) + ")"},
       "%SELECT pg_advisory_lock(%", 0},
      {"first statement of the first table", Program::kCheck, Crash::kServer, {},
       {"BEGIN", "CREATE TABLE config_boss_melee (x int)"}, "CREATE TABLE \"config_boss_melee\"%", 0},
      {"first statement of the fourth table", Program::kMigrate, Crash::kServer, {},
       {"BEGIN", "CREATE TABLE config_gift_cdk (x int)"}, "CREATE TABLE \"config_gift_cdk\"%", 3},
      {"an index of a table whose CREATE TABLE has run", Program::kMigrate, Crash::kServer, {},
       {"BEGIN", "CREATE TABLE idx_config_boss_deleted_at (x int)"},
       "CREATE INDEX IF NOT EXISTS \"idx_config_boss_deleted_at\"%", 2},
      {"an index of a table whose CREATE TABLE has run, backend lost, at start-up", Program::kCheck,
       Crash::kBackend, {}, {"BEGIN", "CREATE TABLE idx_server_show_server_id (x int)"},
       "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_server_show_server_id\"%", 15},
      {"the last statement of an update, after two alterations", Program::kMigrate, Crash::kServer, drift,
       {"BEGIN", "CREATE TABLE idx_config_task_deleted_at (x int)"},
       "CREATE INDEX IF NOT EXISTS \"idx_config_task_deleted_at\"%", 0},
      {"the last statement of an update, backend lost", Program::kMigrate, Crash::kBackend, drift,
       {"BEGIN", "CREATE TABLE idx_config_task_deleted_at (x int)"},
       "CREATE INDEX IF NOT EXISTS \"idx_config_task_deleted_at\"%", 0},
  };
  int n = 0;
  for (const HeldPoint& p : points) {
    SCOPED_TRACE(p.name);
    const std::string db = "held" + std::to_string(n++);
    CreateDatabase(db);
    if (!p.before.empty()) {
      RunResult first = Run(Program::kMigrate, db);
      ASSERT_EQ(first.status, 0) << first.out << first.err;
      auto c = Connect(db);
      ASSERT_TRUE(c);
      for (const std::string& sql : p.before) ASSERT_FALSE(c->Exec({sql, "drift"})) << sql;
    }
    const SchemaListing before = List(db);

    auto holder = Connect(db);
    ASSERT_TRUE(holder);
    for (const std::string& sql : p.holder) ASSERT_FALSE(holder->Exec({sql, "hold"})) << sql;
    std::future<RunResult> run = RunAsync(p.program, db);
    const pid_t backend = WaitForStatement(db, p.waitsAt, run);
    ASSERT_NE(backend, 0) << "the migration never reached " << p.waitsAt << "\n" << (run.wait(), run.get().err);
    Inflict(p.crash, backend);

    // The program notices and ends on its own: the migrator reports the failed tables, the
    // check executable goes on without them, as a failed table migration does.
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the program hangs after the crash";
    RunResult crashed = run.get();
    if (p.program == Program::kMigrate) {
      EXPECT_EQ(crashed.status, 1) << crashed.out << crashed.err;
      ExpectStoppedAtTheFirstFailure(crashed.out);
    } else {
      EXPECT_EQ(crashed.status, 0) << crashed.out << crashed.err;
      EXPECT_TRUE(crashed.out.ends_with("PASS\n")) << crashed.out;
    }
    holder.reset();
    Recover();
    ExpectTables(List(db), before, p.firstUntouched, "right after the crash");

    RunResult again = Run(p.program, db);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(List(db), p.program == Program::kMigrate ? clean_ : WithoutReleases(clean_)) << "after the re-run";
  }
}

TEST_F(MigrationCrash, KilledAsTheTablesComeEveryTableIsWholeOrAbsent) {
  for (size_t existing : {size_t{1}, size_t{9}, size_t{18}, size_t{26}}) {
    SCOPED_TRACE("killed once " + std::to_string(existing) + " tables exist");
    const std::string db = "progress" + std::to_string(existing);
    CreateDatabase(db);
    auto monitor = Connect(db);
    ASSERT_TRUE(monitor);
    std::future<RunResult> run = RunAsync(Program::kMigrate, db);
    bool reached = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Counted before looking whether the run ended, so that a run that was quicker than
      // this loop still counts as having got there.
      const bool ended = run.wait_for(0s) == std::future_status::ready;
      auto rows = monitor->Rows({"SELECT count(*) FROM pg_tables WHERE schemaname = 'public'", "count tables"});
      reached = rows.ok() && std::stoul(rows->front()[0].value_or("0")) >= existing;
      if (reached || ended) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(reached) << "the migration ended before " << existing << " tables existed";
    pg_->Kill();
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the migrator hangs after the crash";
    RunResult crashed = run.get();
    // The last table may be committed before the kill lands.
    ExpectStoppedAtTheFirstFailure(crashed.out, /*someFailed=*/false);
    monitor.reset();
    Recover();

    const SchemaListing got = List(db);
    EXPECT_GE(got.size(), existing);
    for (const auto& [table, lines] : got) {
      ASSERT_EQ(clean_.count(table), 1u) << table;
      EXPECT_EQ(lines, clean_.at(table)) << table << " is not whole";
    }
    // A table the run reported created did exist, whole; the rest were reported failed or
    // not reached.
    for (const std::string& line : testsupport::Lines(crashed.out)) {
      if (line.ends_with(" created")) {
        EXPECT_EQ(got.count(line.substr(0, line.find(' '))), 1u) << line;
      }
    }
    RunResult again = Run(Program::kMigrate, db);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(List(db), clean_) << "after the re-run";
  }
}

}  // namespace
