#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "common/contrib/drivers/pgsql/pgsql.h"
#include "platform/database/database.h"
#include "tests/support/own_postgres.h"
#include "tests/support/subprocess.h"

namespace {

using Node = kwildb::DatabaseNode;

// The superuser of the throwaway cluster, from KWIL_TEST_PG_DSN (plain key=value pairs).
class PgsqlDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fields = testsupport::PgTestFields();
    if (!fields) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    dsn_ = std::getenv("KWIL_TEST_PG_DSN");
    dsnPairs_ = std::move(*fields);
  }

  Node superuser() {
    Node n;
    n.Type = "pgsql";
    n.Host = dsnPairs_["host"];
    n.Port = dsnPairs_["port"];
    n.User = dsnPairs_["user"];
    n.Pass = dsnPairs_["password"];
    n.Name = dsnPairs_["dbname"];
    return n;
  }

  std::shared_ptr<orm::DB> open(const Node& n) {
    auto db = pgsql::DriverPgsql().GetConn(n);
    EXPECT_TRUE(db.ok()) << db.error().Message();
    return db.ok() ? *db : nullptr;
  }

  std::string scalar(orm::DB& db, const std::string& sql) {
    auto rows = db.Rows({sql, "test"});
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    if (!rows.ok() || rows->empty() || !(*rows)[0][0]) return "<none>";
    return *(*rows)[0][0];
  }

  std::string dsn_;
  std::map<std::string, std::string> dsnPairs_;
};

TEST_F(PgsqlDriverTest, ConnectsThroughRegistryAndSetsRunTimeParameters) {
  kwildb::Init();
  pgsql::Init();
  Node n = superuser();
  n.Timezone = "Asia/Shanghai";
  n.Extra = "application_name=kwil+check&connect_timeout=5&search_path=%22my+schema%22%2Cpublic";
  auto db = kwildb::GetConn(n);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_EQ(scalar(**db, "SELECT 1"), "1");
  EXPECT_EQ(scalar(**db, "SHOW timezone"), "Asia/Shanghai");
  EXPECT_EQ(scalar(**db, "SHOW application_name"), "kwil check");
  EXPECT_EQ(scalar(**db, "SHOW search_path"), "\"my schema\",public") << "a blank survives options";
}

TEST_F(PgsqlDriverTest, LinkBranchWithLibpqStringAndFrameworkLinkThroughReader) {
  Node direct;
  direct.Type = "pgsql";
  direct.Link = dsn_ + " dbname=template1";
  direct.Name = "postgres";  // replaces both dbname pairs
  auto db = open(direct);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(scalar(*db, "SELECT current_database()"), "postgres");

  Node su = superuser();
  std::string link = "pgsql:" + su.User + ":" + su.Pass + "@tcp(" + su.Host + ":" + su.Port +
                     ")/template1?timezone=UTC&sslmode=disable";
  conf::Value root = {{"database", {{"default", {{"link", link}}}}}};
  auto nodes = database::GroupNodes(root, "default");
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  auto viaLink = open(nodes->front());
  ASSERT_NE(viaLink, nullptr);
  EXPECT_EQ(scalar(*viaLink, "SELECT current_database()"), "template1");
  EXPECT_EQ(scalar(*viaLink, "SHOW timezone"), "UTC");
}

TEST_F(PgsqlDriverTest, LinkQueryKeysSetNodeFieldsAndNeverReachTheServer) {
  // "role" must not become a run-time parameter (it would switch the session's role), nor
  // "weight" (the server refuses unknown parameters); "timezone" applies once.
  Node su = superuser();
  std::string link = "pgsql:" + su.User + ":" + su.Pass + "@tcp(" + su.Host + ":" + su.Port +
                     ")/postgres?weight=3&role=pg_monitor&timezone=UTC&application_name=kwil_link";
  conf::Value root = {{"database", {{"default", {{"link", link}}}}}};
  auto nodes = database::GroupNodes(root, "default");
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  EXPECT_EQ(nodes->front().Weight, 3);
  EXPECT_EQ(nodes->front().Role, "pg_monitor");
  auto db = open(nodes->front());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(scalar(*db, "SELECT current_user"), su.User);
  EXPECT_EQ(scalar(*db, "SHOW timezone"), "UTC");
  EXPECT_EQ(scalar(*db, "SHOW application_name"), "kwil_link");
}

TEST_F(PgsqlDriverTest, PasswordNeedingQuotesLogsIn) {
  auto admin = open(superuser());
  ASSERT_NE(admin, nullptr);
  std::string role = "kwil_q_" + std::to_string(getpid());
  const std::string password = "a b'c\\d host=evil";
  ASSERT_FALSE(admin->Exec({"DROP ROLE IF EXISTS " + role, "test"}));
  ASSERT_FALSE(admin->Exec({"CREATE ROLE " + role + " LOGIN PASSWORD 'a b''c\\d host=evil'", "test"}));
  Node n = superuser();
  n.User = role;
  n.Pass = password;
  auto db = open(n);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(scalar(*db, "SELECT current_user"), role);
  db.reset();
  EXPECT_FALSE(admin->Exec({"DROP ROLE " + role, "test"}));
}

TEST_F(PgsqlDriverTest, RefusedLoginErrorHoldsNoPassword) {
  Node n = superuser();
  n.Pass = "wrong-Secret-42";
  testing::internal::CaptureStdout();
  auto db = pgsql::DriverPgsql().GetConn(n);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().Message().find("password authentication failed"), std::string::npos)
      << db.error().Message();
  EXPECT_EQ(db.error().Message().find("wrong-Secret-42"), std::string::npos);
  EXPECT_EQ(log, "") << "the caller reports the failure; a log line would say it twice";
}

TEST_F(PgsqlDriverTest, UnreachablePortFails) {
  Node n = superuser();
  n.Port = std::to_string(testsupport::FreeLoopbackPort());  // nobody listens there
  testing::internal::CaptureStdout();
  auto db = pgsql::DriverPgsql().GetConn(n);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().Message().find("failed to connect to database"), std::string::npos);
  EXPECT_EQ(db.error().Message().find(n.Pass), std::string::npos);
}

TEST_F(PgsqlDriverTest, SqlLogReportsFailedAndSlowStatements) {
  auto db = open(superuser());
  ASSERT_NE(db, nullptr);
  testing::internal::CaptureStdout();
  base::Error err = db->Exec({"SELECT * FROM kwil_no_such_table", "probe missing"});
  auto slow = db->Rows({"SELECT pg_sleep(0.25)", "probe slow"});
  auto fast = db->Rows({"SELECT 1", "probe fast"});
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("kwil_no_such_table"), std::string::npos);
  EXPECT_TRUE(slow.ok());
  EXPECT_NE(log.find("[WARN] ERROR:  relation \"kwil_no_such_table\" does not exist"), std::string::npos) << log;
  EXPECT_NE(log.find("probe missing: SELECT * FROM kwil_no_such_table"), std::string::npos) << log;
  EXPECT_NE(log.find("SLOW SQL >= 200ms"), std::string::npos) << log;
  EXPECT_NE(log.find("probe slow"), std::string::npos) << log;
  EXPECT_EQ(log.find("probe fast"), std::string::npos) << log;
}

TEST(ScrubSecretsTest, Forms) {
  EXPECT_EQ(orm::ScrubSecrets("bad: user=a password=hunter2 host=x", {}), "bad: user=a password=xxxxx host=x");
  EXPECT_EQ(orm::ScrubSecrets("password='a b\\'c' host=x", {}), "password=xxxxx host=x");
  EXPECT_EQ(orm::ScrubSecrets("postgres://u:hunter2@db/x", {}), "postgres://u:xxxxx@db/x");
  EXPECT_EQ(orm::ScrubSecrets("role said hunter2 twice hunter2", {"hunter2", ""}),
            "role said xxxxx twice xxxxx");
}

}  // namespace
