// service::IssueCodes against a scratch database: the bounds of its waits on the server (a
// lock held elsewhere or a statement that does not end stops the run with an error within
// the time-out, with nothing stored and nothing in doubt), and the exactness of a batch's key.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/kwil/kwil.h"
#include "common/kwil/persistence.h"
#include "modules/config/model/reward.h"
#include "modules/config/service/cdk_issue.h"
#include "tests/support/scratch_db.h"

namespace {

using namespace std::chrono_literals;

class Listing : public service::IssueListener {
 public:
  base::Error Stored(const service::IssuedBatch& batch) override {
    listed += static_cast<int64_t>(batch.codes.size());
    return {};
  }
  int64_t listed = 0;
};

class IssueWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testsupport::ScratchDatabase::Create();
    if (!scratch_) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    db_ = scratch_->Connect();
    probe_ = scratch_->Connect();
    other_ = scratch_->Connect();
    ASSERT_TRUE(db_ && probe_ && other_);
    auto cfg = std::make_shared<kwilconfig::sConfig>();
    cfg->AutoMigrate = true;
    kwil::Config = cfg;
    kwil::GormDBS["default"] = db_;
    ASSERT_FALSE(kwil::CreateTable(model::CDKConfig()));
    kwil::FinishMigrations();
    kwil::GormDBS.clear();
  }

  std::optional<testsupport::ScratchDatabase> scratch_;
  std::shared_ptr<orm::DB> db_, probe_, other_;
};

TEST_F(IssueWaitTest, LockOrStatementWithoutEndStopsTheRunWithinItsTimeOut) {
  struct Case {
    const char* name;
    const char* hold;  // run by another session in a transaction kept open meanwhile, or alone
    bool inTransaction;
    const char* message;
  };
  const Case cases[] = {
      {"table locked", "LOCK TABLE config_gift_cdk IN ACCESS EXCLUSIVE MODE", true, "lock timeout"},
      {"copy that never ends",
       "CREATE FUNCTION stall() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN PERFORM pg_sleep(15); RETURN NULL; END'; "
       "CREATE TRIGGER stall BEFORE INSERT ON config_gift_cdk FOR EACH STATEMENT EXECUTE FUNCTION stall()",
       false, "statement timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release, held;
    std::thread holder([&] {
      if (!c.inTransaction) {
        EXPECT_FALSE(other_->Exec({c.hold}));
        held.set_value();
        return;
      }
      base::Error err = other_->Transact([&](orm::Tx& tx) {
        base::Error e = tx.Exec({c.hold});
        held.set_value();
        release.get_future().wait_for(15s);  // without a time-out the run would wait this long
        return e;
      });
      EXPECT_FALSE(err) << err.Message();
    });
    held.get_future().wait();
    service::IssueOptions options;
    options.count = 10;
    options.validUntil = std::chrono::system_clock::now() + 24h;
    options.lockTimeout = 300ms;
    options.statementTimeout = 500ms;
    Listing listing;
    const auto start = std::chrono::steady_clock::now();
    service::IssueOutcome out = service::IssueCodes(*db_, *probe_, options, listing);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.inTransaction) release.set_value();
    holder.join();
    ASSERT_TRUE(out.error);
    EXPECT_NE(out.error.Message().find(c.message), std::string::npos) << out.error.Message();
    EXPECT_LT(took, 10s) << "the wait was not bounded by the time-out";
    EXPECT_EQ(out.stored, 0);
    EXPECT_EQ(listing.listed, 0);
    EXPECT_FALSE(out.inDoubt);
    auto rows = db_->Rows({"SELECT count(*) FROM config_gift_cdk"});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ((*rows)[0][0], "0");
  }
}

// A batch's key selects its own rows and none of the rows beside them, which other batches
// or writers stored: a clean-up by it must not touch codes handed out.
TEST_F(IssueWaitTest, BatchKeySelectsExactlyItsRows) {
  ASSERT_FALSE(db_->Exec({"INSERT INTO config_gift_cdk (id, cdk_code, valid_end_time, \"createTime\", \"updateTime\") "
                          "SELECT i, 'code' || i, now(), now(), now() FROM generate_series(1, 12) AS i"}));
  struct Case {
    std::vector<service::IDRange> ids;
    std::string condition;
    std::string selected;  // the ids the query returns, in order
  };
  const Case cases[] = {
      {{{4, 7}}, "id BETWEEN 4 AND 7", "4,5,6,7"},
      {{{9, 9}}, "id = 9", "9"},
      {{{2, 3}, {6, 6}, {10, 11}}, "(id BETWEEN 2 AND 3 OR id = 6 OR id BETWEEN 10 AND 11)", "2,3,6,10,11"},
  };
  for (const Case& c : cases) {
    service::BatchKey key{0, c.ids};
    EXPECT_EQ(key.Condition(), c.condition);
    auto rows = db_->Rows({key.Query()});
    ASSERT_TRUE(rows.ok()) << key.Query() << ": " << rows.error().Message();
    std::string selected;
    for (const orm::Row& r : *rows) selected += (selected.empty() ? "" : ",") + r[0].value_or("NULL");
    EXPECT_EQ(selected, c.selected) << key.Query();
  }
}

}  // namespace
