// PostgreSQL down when a process starts with migration on, on a server of the test's own:
// start-up ends with the fatal "failed to connect database" (status 2) at the first table,
// before any report line, and once the server is back its database holds nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/orm/db.h"
#include "tests/support/own_postgres.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;

TEST(PgStopped, StartUpEndsAtTheFirstTableAndNothingIsWritten) {
  // The variable only switches the test on here: its value isn't used, since the server is the
  // test's own.
  if (!std::getenv("KWIL_TEST_PG_DSN")) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
  std::string why;
  auto pg = testsupport::OwnPostgres::Create(&why);
  ASSERT_TRUE(pg) << why;
  ASSERT_FALSE(pg->Start());
  {
    // The block ends this session before the server is first taken down.
    auto admin = orm::DB::Open(pg->ConnInfo(), {});
    ASSERT_TRUE(admin.ok());
    ASSERT_FALSE((*admin)->Exec({"CREATE DATABASE game"}));
  }
  testsupport::TempDir dir;
  dir.Write("config.yaml", pg->ConfigYaml("game"));

  struct Case {
    const char* how;
    // A pointer to member, so that one loop body can take the server down either way.
    void (testsupport::OwnPostgres::*down)();
  };
  for (const Case& c : {Case{"stopped", &testsupport::OwnPostgres::Stop},
                        Case{"crashed", &testsupport::OwnPostgres::Kill}}) {
    // On the first pass the server is already up, so Start must succeed then too; on the second it
    // brings back the server that Stop ended, so that Kill hits a running one.
    ASSERT_FALSE(pg->Start());
    (pg.get()->*c.down)();
    for (const char* program : {"config-service-check", "config-migrate"}) {
      SCOPED_TRACE(std::string(program) + ", server " + c.how);
      testsupport::RunSpec spec{testsupport::BinPath(program), {}};
      spec.workdir = dir.path();
      spec.env["VORLANE_AUTOMIGRATE"] = "true";
      spec.env["KWIL_CONFIG_FILE"] = std::nullopt;
      spec.env["KWIL_CONFIG_PATH"] = std::nullopt;
      spec.timeout = 60s;
      testsupport::RunResult r = testsupport::Run(spec);
      // Not the 1 that config-migrate gives when tables fail during a run.
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find("failed to connect database"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("127.0.0.1"), std::string::npos) << "the cause names the server: " << r.err;
      if (std::string(program) == "config-migrate") {
        EXPECT_EQ(r.out, "") << "no table line";
      } else {
        // The check executable may print other things, so only its verdicts are ruled out.
        EXPECT_EQ(r.out.find("PASS"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
      }
    }
  }

  // The last pass killed the server, so this start follows a crash.
  ASSERT_FALSE(pg->Start());
  auto db = orm::DB::Open(pg->ConnInfo("game"), {});
  ASSERT_TRUE(db.ok());
  // pg_class has a row for each relation of any kind, so one count covers them all.
  auto rows = (*db)->Rows({"SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace"});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->front()[0], "0") << "no table, index or sequence";
}

}  // namespace
