#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "tests/support/subprocess.h"

namespace {

using testsupport::Run;
using testsupport::RunSpec;
using testsupport::TempDir;

// Runs the probe executable in `dir` (which holds the configuration file).
testsupport::RunResult runProbe(const TempDir& dir, std::optional<std::string> autoMigrate) {
  RunSpec spec;
  spec.program = testsupport::TestBinPath("persistence_e2e_check");
  spec.workdir = dir.path();
  spec.env["VORLANE_AUTOMIGRATE"] = std::move(autoMigrate);
  spec.env["KWIL_CONFIG_FILE"] = std::nullopt;
  spec.env["KWIL_CONFIG_PATH"] = std::nullopt;
  spec.timeout = std::chrono::seconds(60);
  return Run(spec);
}

class PersistenceEndToEndPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("KWIL_TEST_PG_DSN");
    if (dsn == nullptr) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    std::istringstream in(dsn);
    std::string pair;
    while (in >> pair) {
      auto eq = pair.find('=');
      if (eq != std::string::npos) pg_[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }
  std::string Link(const std::string& pass) {
    return "pgsql:" + pg_["user"] + ":" + pass + "@tcp(" + pg_["host"] + ":" + pg_["port"] + ")/" +
           pg_["dbname"] + "?timezone=Asia/Shanghai";
  }
  std::map<std::string, std::string> pg_;
};

TEST_F(PersistenceEndToEndPgTest, ConnectsWithLinkAndRunsChecks) {
  TempDir dir;
  dir.Write("config.yaml", "database:\n  link: \"" + Link(pg_["password"]) + "\"\n");
  auto r = runProbe(dir, "true");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out;
}

TEST_F(PersistenceEndToEndPgTest, RefusedLoginShowsCauseWithoutPassword) {
  TempDir dir;
  dir.Write("config.yaml", "database:\n  default:\n    link: \"" + Link("Not-the-pass-5") + "\"\n");
  auto r = runProbe(dir, "true");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("failed to connect database"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;
  EXPECT_EQ((r.err + r.out).find("Not-the-pass-5"), std::string::npos) << r.out << r.err;
}

}  // namespace
