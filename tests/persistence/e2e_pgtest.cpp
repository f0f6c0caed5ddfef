/*
 * Runs the probe program against a real PostgreSQL server and judges it by exit status and output.
 * A test writes config.yaml with a link to a scratch database, then starts the probe with
 * auto-migration on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "tests/persistence/probe.h"
#include "tests/support/scratch_db.h"

namespace {

using testsupport::TempDir;

using persistencetest::RunProbe;

class PersistenceEndToEndPgTest : public ::testing::Test {
 protected:
  // A skip here also skips the test body, so the tests can rely on scratch_ and pg_ being filled.
  void SetUp() override {
    scratch_ = testsupport::ScratchDatabase::Create();
    if (!scratch_) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    pg_ = scratch_->fields();
  }
  std::string Link(const std::string& pass) {
    return "pgsql:" + pg_["user"] + ":" + pass + "@tcp(" + pg_["host"] + ":" + pg_["port"] + ")/" +
           pg_["dbname"] + "?timezone=Asia/Shanghai";
  }
  std::optional<testsupport::ScratchDatabase> scratch_;
  std::map<std::string, std::string> pg_;
};

TEST_F(PersistenceEndToEndPgTest, ConnectsWithLinkAndRunsChecks) {
  TempDir dir;
  // The link stands directly under "database" here; the refused-login test puts it under a
  // "default" group, so both layouts are exercised.
  dir.Write("config.yaml", "database:\n  link: \"" + Link(pg_["password"]) + "\"\n");
  auto r = RunProbe(dir, "true");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out;
}

TEST_F(PersistenceEndToEndPgTest, RefusedLoginShowsCauseWithoutPassword) {
  TempDir dir;
  // The server must check passwords for this login to fail; under trust authentication it would
  // succeed.
  dir.Write("config.yaml", "database:\n  default:\n    link: \"" + Link("Not-the-pass-5") + "\"\n");
  auto r = RunProbe(dir, "true");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("failed to connect database"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;
  // Both streams are searched, since the link with its password could surface in either.
  EXPECT_EQ((r.err + r.out).find("Not-the-pass-5"), std::string::npos) << r.out << r.err;
}

}  // namespace
