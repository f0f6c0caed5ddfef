// The client-side deadline of a handle's round trips, behind a proxy that freezes the network
// (nothing passes, both ends' sockets stay open): every kind of round trip ends soon after the
// session's statement time-out, as a lost connection, while a live server's own time-out and
// slow statements within it go on as before.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/orm/db.h"
#include "tests/support/commit_proxy.h"
#include "tests/support/scratch_db.h"

namespace {

using namespace std::chrono_literals;

class DeadlinePgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testsupport::ScratchDatabase::Create();
    if (!scratch_) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    db_ = scratch_->Connect();
    ASSERT_TRUE(db_);
    ASSERT_FALSE(db_->Exec({"CREATE TABLE t (x int)"}));
  }
  // A handle through a new proxy, with a statement time-out of 300 ms.
  std::shared_ptr<orm::DB> Through(testsupport::CommitProxy& proxy) {
    auto fields = scratch_->fields();
    fields["port"] = std::to_string(proxy.port());
    std::string conninfo;
    for (const auto& [k, v] : fields) conninfo += k + "=" + v + " ";
    auto db = orm::DB::Open(conninfo, {});
    EXPECT_TRUE(db.ok()) << db.error().Message();
    if (!db.ok()) return nullptr;
    EXPECT_FALSE((*db)->SetStatementTimeout(300ms));
    return *db;
  }
  std::unique_ptr<testsupport::CommitProxy> Proxy() {
    return std::make_unique<testsupport::CommitProxy>(scratch_->fields().at("host"),
                                                      std::stoi(scratch_->fields().at("port")), 0,
                                                      testsupport::CommitProxy::Mode::kHold);
  }

  std::optional<testsupport::ScratchDatabase> scratch_;
  std::shared_ptr<orm::DB> db_;
};

TEST_F(DeadlinePgTest, AFrozenNetworkEndsEveryKindOfRoundTripAsALostConnection) {
  struct Case {
    const char* name;
    std::function<base::Error(orm::DB&, testsupport::CommitProxy&)> run;
    const base::Error* kind;
  };
  const Case cases[] = {
      {"a statement alone",
       [](orm::DB& db, testsupport::CommitProxy& proxy) {
         proxy.Freeze();
         return db.Exec({"SELECT 1"});
       },
       &orm::ErrConnectionLost()},
      {"BEGIN",
       [](orm::DB& db, testsupport::CommitProxy& proxy) {
         proxy.Freeze();
         return db.Transact([](orm::Tx&) { return base::Error(); });
       },
       &orm::ErrConnectionLost()},
      {"a COPY",
       [](orm::DB& db, testsupport::CommitProxy& proxy) {
         return db.Transact([&](orm::Tx& tx) {
           proxy.Freeze();
           return tx.Copy({"t", {"x"}, "copy"}, "1\n2\n");
         });
       },
       &orm::ErrConnectionLost()},
      {"COMMIT",
       [](orm::DB& db, testsupport::CommitProxy& proxy) {
         return db.Transact([&](orm::Tx& tx) {
           base::Error err = tx.Exec({"INSERT INTO t VALUES (1)"});
           proxy.Freeze();
           return err;
         });
       },
       &orm::ErrCommitUnknown()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = Proxy();
    auto db = Through(*proxy);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Exec({"SELECT 1"}));
    auto call = std::async(std::launch::async, [&] { return c.run(*db, *proxy); });
    if (call.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the call waited on a frozen network";
      proxy.reset();  // closes its sockets, which ends the wait
    }
    base::Error err = call.get();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(*c.kind)) << err.Message();
    EXPECT_NE(err.Message().find("lost the connection to the database: no answer within 1.3s (the statement "
                                 "time-out of 300ms and a margin)"),
              std::string::npos)
        << err.Message();
  }
}

TEST_F(DeadlinePgTest, ALiveServerKeepsItsOwnTimeOutAndTheSettingOutlivesAReconnect) {
  auto proxy = Proxy();
  auto db = Through(*proxy);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->StatementTimeout(), 300ms);
  // The server ends a statement at its time-out, well before the deadline: cancelled, not lost.
  base::Error slow = db->Exec({"SELECT pg_sleep(1)"});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow.Is(orm::ErrCanceled())) << slow.Message();
  EXPECT_FALSE(db->Exec({"SELECT pg_sleep(0.2)"})) << "a statement within its time-out";

  // A new session (the server ended the old one) gets the time-out again.
  ASSERT_FALSE(db_->Exec({"SELECT pg_terminate_backend($1::int, 5000)"}, {std::to_string(db->SessionPID())}));
  base::Error lost = db->Exec({"SELECT 1"});
  EXPECT_TRUE(lost.Is(orm::ErrConnectionLost())) << lost.Message();
  // The client library opens a new session for a later call (not always the next one).
  auto shown = db->Rows({"SHOW statement_timeout"});
  for (int i = 0; i < 2 && !shown.ok(); ++i) shown = db->Rows({"SHOW statement_timeout"});
  ASSERT_TRUE(shown.ok()) << shown.error().Message();
  EXPECT_EQ(shown->front()[0], std::optional<std::string>("300ms"));

  // A handle reads the time-out its session starts with.
  auto configured = orm::DB::Open(scratch_->ConnInfo() + " options='-c statement_timeout=2min'", {});
  ASSERT_TRUE(configured.ok()) << configured.error().Message();
  EXPECT_EQ((*configured)->StatementTimeout(), 2min);
  EXPECT_EQ(db_->StatementTimeout(), 0ms) << "the test server sets none";
}

}  // namespace
