// COPY, array parameters and the kinds of failure of orm::DB, against a scratch database.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/orm/db.h"
#include "platform/orm/sql_log.h"
#include "platform/orm/text_format.h"
#include "tests/support/scratch_db.h"

namespace {

// Texts that break naive quoting: separators, escapes, quotes, braces, NULL spellings, blanks.
const std::vector<std::string> kAwkward = {
    "plain", "", "tab\there", "line\nfeed", "cr\rhere", "back\\slash", "\\N", "NULL", "\"quoted\"", "{brace},",
    " lead and trail ", "中文 ✓", "'single'",
};

class CopyPgTest : public ::testing::Test {
 protected:
  // The skip returns from SetUp and the test body is then not run, so the tests may use scratch_
  // and db_ without checking them.
  void SetUp() override {
    scratch_ = testsupport::ScratchDatabase::Create();
    if (!scratch_) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    db_ = scratch_->Connect();
    ASSERT_TRUE(db_);
    // The blank and the capitals in the names work only if the COPY statement quotes them. UNIQUE
    // gives the refused row its cause, and the default of n shows what happens to a column that is
    // not sent.
    ASSERT_FALSE(db_->Exec({"CREATE TABLE \"Odd Table\" (id bigserial PRIMARY KEY, \"Text\" text UNIQUE, n int DEFAULT 7)"}));
  }
  // Reads in id order, which is the order of insertion, so the result can be compared with the
  // list that was sent.
  std::vector<std::string> Texts() {
    auto rows = db_->Rows({"SELECT \"Text\" FROM \"Odd Table\" ORDER BY id"});
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    // A real NULL turns into "<NULL>", which is none of the awkward texts, so it cannot pass for
    // "", "NULL" or "\\N".
    for (const auto& r : rows.ok() ? *rows : std::vector<orm::Row>()) out.push_back(r[0].value_or("<NULL>"));
    return out;
  }
  // Builds the COPY payload for a single column: one escaped field and a line feed per row. The
  // line feed is added after escaping, so one inside a text stays data and this one ends the row.
  static std::string CopyRows(const std::vector<std::string>& texts) {
    std::string rows;
    for (const std::string& t : texts) {
      orm::AppendCopyField(rows, t);
      rows += '\n';
    }
    return rows;
  }

  // Declared before db_ and therefore destroyed after it: the fixture lets go of its connection
  // before the scratch database goes.
  std::optional<testsupport::ScratchDatabase> scratch_;
  std::shared_ptr<orm::DB> db_;
};

TEST_F(CopyPgTest, AwkwardTextsTravelUnchangedThroughCopyAndArrayParameters) {
  const orm::CopyInto into{"Odd Table", {"Text"}, "test copy"};
  ASSERT_FALSE(db_->Transact([&](orm::Tx& tx) { return tx.Copy(into, CopyRows(kAwkward)); }));
  EXPECT_EQ(Texts(), kAwkward);
  auto defaults = db_->Rows({"SELECT count(*) FROM \"Odd Table\" WHERE n = 7"});
  ASSERT_TRUE(defaults.ok());
  // All 13 rows must carry n = 7, because the copy names "Text" as its one column.
  EXPECT_EQ(*(*defaults)[0][0], std::to_string(kAwkward.size())) << "columns not sent take their defaults";

  // The ordinality column keeps the array's order; without ORDER BY i the server would be free to
  // return the elements in another one.
  auto back = db_->Rows({"SELECT x FROM unnest($1::text[]) WITH ORDINALITY AS u(x, i) ORDER BY i"},
                        {orm::TextArrayLiteral(kAwkward)});
  ASSERT_TRUE(back.ok()) << back.error().Message();
  std::vector<std::string> texts;
  for (const auto& r : *back) texts.push_back(r[0].value_or("<NULL>"));
  EXPECT_EQ(texts, kAwkward);
  // An empty list has to become an array of no elements, not an array holding one empty text.
  auto none = db_->Rows({"SELECT cardinality($1::text[])"}, {orm::TextArrayLiteral({})});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*(*none)[0][0], "0");
}

TEST_F(CopyPgTest, RefusedRowFailsTheWholeCopyWithItsKind) {
  const orm::CopyInto into{"Odd Table", {"Text"}, "test copy"};
  ASSERT_FALSE(db_->Transact([&](orm::Tx& tx) { return tx.Copy(into, CopyRows({"taken"})); }));
  // The duplicate stands in the middle on purpose: "new" has already been sent when "taken" is
  // refused, and must vanish with it.
  base::Error err = db_->Transact([&](orm::Tx& tx) { return tx.Copy(into, CopyRows({"new", "taken", "newer"})); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(orm::ErrUniqueViolation())) << err.Message();
  EXPECT_FALSE(err.Is(orm::ErrConnectionLost()));
  EXPECT_EQ(Texts(), std::vector<std::string>{"taken"});

  // A malformed row is refused too, without a kind to act on.
  err = db_->Transact([&](orm::Tx& tx) { return tx.Copy({"Odd Table", {"Text", "n"}, "test copy"}, "x\tnot a number\n"); });
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(orm::ErrUniqueViolation()));
  EXPECT_NE(err.Message().find("invalid input syntax"), std::string::npos) << err.Message();
}

TEST_F(CopyPgTest, SessionEndedByTheServerIsAConnectionLoss) {
  auto admin = scratch_->Connect();
  ASSERT_TRUE(admin);
  // The transaction finds out its own backend's pid, a second session ends that backend, and the
  // COPY is the first statement to meet the dead connection.
  base::Error err = db_->Transact([&](orm::Tx& tx) {
    auto pid = tx.Rows({"SELECT pg_backend_pid()"});
    if (!pid.ok()) return pid.error();
    if (base::Error e = admin->Exec({"SELECT pg_terminate_backend(" + *(*pid)[0][0] + ")"})) return e;
    return tx.Copy({"Odd Table", {"Text"}, "test copy"}, "lost\n");
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(orm::ErrConnectionLost())) << err.Message();
  // The same handle answers again after the loss, and the row is not there.
  EXPECT_EQ(Texts(), std::vector<std::string>{});
}

// A bulk copy is measured per row: an ordinary one of many rows is no slow statement, one held
// up is.
TEST(SqlLogTest, CopiesAreSlowPerRowStatementsAsAWhole) {
  using namespace std::chrono_literals;
  struct Case {
    orm::StatementKind kind;
    std::chrono::milliseconds elapsed;
    size_t rows;
    bool slow;
  };
  // Statements turn slow at 200ms whatever their rows. For copies the time per row counts: 900ms
  // over 20000 rows is 45us, 1999ms is 99.95us and 2000ms is exactly 100us, which is slow. A copy
  // of one row in 150ms is not slow despite its 150000us per row, so short copies are let off, and
  // 0 rows must not break the division.
  const Case cases[] = {
      {orm::StatementKind::kStatement, 199ms, 1, false},  {orm::StatementKind::kStatement, 200ms, 1, true},
      {orm::StatementKind::kStatement, 900ms, 20000, true}, {orm::StatementKind::kBulkCopy, 900ms, 20000, false},
      {orm::StatementKind::kBulkCopy, 1999ms, 20000, false}, {orm::StatementKind::kBulkCopy, 2000ms, 20000, true},
      {orm::StatementKind::kBulkCopy, 150ms, 1, false},    {orm::StatementKind::kBulkCopy, 300ms, 10, true},
      {orm::StatementKind::kBulkCopy, 300ms, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orm::IsSlow(c.kind, c.elapsed, c.rows), c.slow)
        << (c.kind == orm::StatementKind::kBulkCopy ? "copy " : "statement ") << c.elapsed.count() << "ms, " << c.rows
        << " rows";
  }
}

TEST_F(CopyPgTest, CopyHeldUpIsLoggedAsSlowPerRow) {
  auto other = scratch_->Connect();
  ASSERT_TRUE(other);
  const orm::CopyInto into{"Odd Table", {"Text"}, "test copy"};
  testing::internal::CaptureStdout();
  std::thread copier;
  base::Error copied;
  base::Error err = other->Transact([&](orm::Tx& tx) {
    if (base::Error e = tx.Exec({"LOCK TABLE \"Odd Table\" IN ACCESS EXCLUSIVE MODE"})) return e;
    // Started once the lock is held, so the copy has to wait for about 400ms. With 3 rows that is
    // over 100000us per row, far above the limit.
    copier = std::thread([&] { copied = db_->Transact([&](orm::Tx& t) { return t.Copy(into, CopyRows({"a", "b", "c"})); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return base::Error();
  });
  // The thread does not exist if LOCK failed, hence the test. Joining also has to come before
  // copied is read, since the thread writes it.
  if (copier.joinable()) copier.join();  // the copy goes on once the lock is gone
  auto texts = Texts();
  // The capture ends before the ASSERT below, which could leave the test with stdout still
  // redirected.
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(copied) << copied.Message();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(texts.size(), 3u);
  EXPECT_NE(log.find("SLOW COPY >= 100us per row"), std::string::npos) << log;
  EXPECT_NE(log.find("[rows:3]"), std::string::npos) << log;
  EXPECT_NE(log.find("us per row] test copy: COPY"), std::string::npos) << log;
}

}  // namespace
