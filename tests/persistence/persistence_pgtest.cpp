/*
 * Exercises CreateTable inside this process against a real PostgreSQL server. Some tests put the
 * real migrator back and inspect tables, locks and log lines in a scratch database; others keep
 * the recording migrator and look at how connection handles are shared between groups. The first
 * registration starts a migration run that holds an advisory lock, and FinishMigrations ends it.
 * Options, logger and migrator are process-wide, so tests that change them put them back.
 */
#include "tests/persistence/fixture.h"

#include <chrono>
#include <map>

#include "common/kwil/services.h"

#include "tests/orm/records.h"
#include "tests/support/scratch_db.h"

namespace persistencetest {
namespace {

class PersistencePgTest : public PersistenceTest {
 protected:
  // Only reads the server's coordinates; no connection is opened and no scratch database is made
  // until a test asks for one.
  void SetUp() override {
    auto fields = testsupport::PgTestFields();
    if (!fields) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    pg_ = std::move(*fields);
  }
  // The database section of a group "default" on the test server.
  std::string Section(const std::string& pass) {
    return "database:\n  default:\n    type: pgsql\n    host: " + pg_["host"] + "\n    port: " +
           pg_["port"] + "\n    user: " + pg_["user"] + "\n    pass: \"" + pass +
           "\"\n    name: " + pg_["dbname"] + "\n";
  }
  std::map<std::string, std::string> pg_;
};

TEST_F(PersistencePgTest, RegistrationsMigrateForRealWithinOneLockedRun) {
  auto scratch = testsupport::ScratchDatabase::Create();
  ASSERT_TRUE(scratch);
  // Must precede Section, which copies the database name into the YAML.
  pg_["dbname"] = scratch->name();
  Setup(Section(pg_["password"]), true);
  // Setup installed the recording migrator; null brings back the real one.
  kwil::TEST_SetMigrator(nullptr);
  std::vector<std::string> reported;
  // The callback refers to the local list, so the options are reset before the test returns.
  kwil::SetMigrationOptions({.report = [&](const std::string& table, const orm::TableOutcome& o) {
    reported.push_back(table + (o.state == orm::TableOutcome::State::kCreated ? " created" : " other"));
  }});
  EXPECT_FALSE(kwil::CreateTable(ormtest::Carrier{}));
  EXPECT_FALSE(kwil::CreateTable(ormtest::Block{}));
  EXPECT_EQ(reported, (std::vector<std::string>{"t_carrier created", "t_block created"}));

  auto observer = scratch->Connect();
  ASSERT_TRUE(observer);
  // Counts advisory locks through a second connection, limited to the current database because
  // pg_locks covers the whole server. A failed query gives "?", which matches neither expected
  // count.
  auto locks = [&] {
    auto rows = observer->Rows({"SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                                "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"});
    return rows.ok() && !rows->empty() ? rows->front()[0].value_or("") : std::string("?");
  };
  EXPECT_EQ(locks(), "1") << "the run holds the migration lock until it ends";
  kwil::FinishMigrations();
  EXPECT_EQ(locks(), "0");
  auto tables = observer->Rows({"SELECT count(*) FROM pg_tables WHERE tablename IN ('t_carrier', 't_block')"});
  ASSERT_TRUE(tables.ok());
  EXPECT_EQ(tables->front()[0], std::optional<std::string>("2"));
  kwil::SetMigrationOptions({});
}

// At start-up nobody reads CreateTable's result: each failed registration logs one error line
// naming its table and the reason, and a wait for the migration lock says for whom it waits.
TEST_F(PersistencePgTest, AtStartUpEveryFailedRegistrationLogsOneErrorLine) {
  auto scratch = testsupport::ScratchDatabase::Create();
  ASSERT_TRUE(scratch);
  pg_["dbname"] = scratch->name();
  Setup(Section(pg_["password"]), true);
  kwil::TEST_SetMigrator(nullptr);
  std::vector<std::string> lines;
  auto logger = std::make_shared<logging::Logger>();
  // Colour codes could break up the tags that are searched for below.
  logger->SetColor(false);
  // Keeps just the first line of an entry, the one that carries the message.
  logger->SetWriter([&](std::string_view line) { lines.emplace_back(line.substr(0, line.find('\n'))); });
  const auto saved = kwil::Logger;
  kwil::Logger = logger;
  auto other = scratch->Connect();
  ASSERT_TRUE(other);
  // A view occupying the name makes the registration of t_block fail. Exec returns an error value,
  // so false means success.
  ASSERT_FALSE(other->Exec({"CREATE VIEW t_block AS SELECT 1 AS x"}));
  auto tagged = [&](const char* tag) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      // Seven characters are the six of a tag such as "[ERRO]" plus the space after it.
      if (l.find(tag) != std::string::npos) out.push_back(l.substr(l.find(tag) + 7));
    }
    return out;
  };

  kwil::SetMigrationOptions({.run = {.lockWait = std::chrono::milliseconds(300)}});
  EXPECT_FALSE(kwil::CreateTable(ormtest::Carrier{}));
  EXPECT_TRUE(kwil::CreateTable(ormtest::Block{}));
  // Ends the run and frees its lock; otherwise the other session's pg_advisory_lock below would
  // wait on it and the test would hang.
  kwil::FinishMigrations();
  EXPECT_EQ(tagged("[ERRO]"), (std::vector<std::string>{"migrate table t_block failed: table t_block: a relation of "
                                                         "that name exists and is not a table"}));

  // Another session holds the migration lock: the reason is told once, in full.
  lines.clear();
  ASSERT_FALSE(other->Exec({"SET application_name = 'holder-app'"}));
  ASSERT_FALSE(other->Exec({"SELECT pg_advisory_lock(" + std::to_string(orm::kMigrationLockKey) + ")"}));
  // The session shows as idle because its lock statement has finished, yet a session-level
  // advisory lock stays held until it is released or the session ends.
  const std::string holder = "process " + std::to_string(other->SessionPID()) + " (holder-app, idle)";
  EXPECT_TRUE(kwil::CreateTable(ormtest::Carrier{}));
  // The run already failed to begin for Carrier, so this call fails at once and points to that
  // table. That is why just one waiting line is expected for two registrations.
  EXPECT_TRUE(kwil::CreateTable(ormtest::Everything{}));
  kwil::FinishMigrations();
  EXPECT_EQ(tagged("[WARN]"), (std::vector<std::string>{"waiting for the migration lock, held by " + holder +
                                                         " (waited 0s of 300ms)"}));
  EXPECT_EQ(tagged("[ERRO]"),
            (std::vector<std::string>{
                "migrate table t_carrier failed: the migration lock is still held after 300ms by " + holder +
                    ": another migration or import of this database is running",
                "migrate table t_everything failed: not migrated: the migration run of this database could not begin "
                "(see table t_carrier)",
            }));
  // The temporary logger writes into the local list, so it must not stay installed.
  kwil::Logger = saved;
  kwil::SetMigrationOptions({});
}

// The checks happen at compile time. Plain TEST keeps them independent of the fixture and its
// server.
TEST(ModelContract, OnlyRecordsWithTheirOwnFieldTableRegister) {
  struct Forgetful : kwil::Model {  // inherits Model's table, declares none of its own
    std::string TableName() const override { return "t_forgetful"; }
  };
  static_assert(kwil::TableRecord<ormtest::Carrier>);
  static_assert(!kwil::TableRecord<Forgetful>, "CreateTable(Forgetful{}) must not compile");
  static_assert(!kwil::TableRecord<ormtest::Glow>, "not a table record: no table name");
}

TEST_F(PersistencePgTest, OneHandlePerGroupReusedByLaterTables) {
  Setup(Section(pg_["password"]), true);
  NamedModel a("default", "config_a"), b("default", "config_b");
  EXPECT_FALSE(FatalOf(a));
  EXPECT_FALSE(FatalOf(b));
  ASSERT_EQ(kwil::GormDBS.size(), 1u);
  // The count is asserted before the recorded handles are indexed.
  ASSERT_EQ(migrator_.handles.size(), 2u);
  EXPECT_EQ(migrator_.handles[0], migrator_.handles[1]);
  // The migrator is given the very object stored in GormDBS, not a separate connection.
  EXPECT_EQ(migrator_.handles[0], kwil::GormDBS.at("default").get());
  EXPECT_EQ(migrator_.tables, (std::vector<std::string>{"config_a", "config_b"}));
  EXPECT_FALSE(kwil::GormDBS.at("default")->Ping());
}

TEST_F(PersistencePgTest, EmptyGroupNameOpensDefaultAndIsStoredUnderBoth) {
  Setup(Section(pg_["password"]), true);
  NamedModel unnamed("", "config_a");
  EXPECT_FALSE(FatalOf(unnamed));
  ASSERT_EQ(kwil::GormDBS.size(), 2u);
  // Both keys share one handle, so a later table that names "default" opens nothing new.
  EXPECT_EQ(kwil::GormDBS.at(""), kwil::GormDBS.at("default"));
  NamedModel named("default", "config_b");
  EXPECT_FALSE(FatalOf(named));
  EXPECT_EQ(migrator_.handles[0], migrator_.handles[1]);
}

TEST_F(PersistencePgTest, RefusedLoginIsFatalWithCauseButNoPassword) {
  Setup(Section("Wrong-pass-77"), true);
  NamedModel m("default", "config_a");
  base::Error err = FatalOf(m);
  ASSERT_TRUE(err);
  // The message stays general; the server's reason appears only in the fatal report, which must
  // not show the password.
  EXPECT_EQ(err.Message(), "failed to connect database");
  std::string report = base::FatalReport(err);
  EXPECT_NE(report.find("password authentication failed"), std::string::npos) << report;
  EXPECT_EQ(report.find("Wrong-pass-77"), std::string::npos) << report;
  // A failed login leaves no entry behind that a later registration could take for an open handle.
  EXPECT_TRUE(kwil::GormDBS.empty());
}

}  // namespace
}  // namespace persistencetest
