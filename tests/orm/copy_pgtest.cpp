// COPY, array parameters and the kinds of failure of orm::DB, against a scratch database.
#include <gtest/gtest.h>

#include "platform/orm/db.h"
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
  void SetUp() override {
    scratch_ = testsupport::ScratchDatabase::Create();
    if (!scratch_) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    db_ = scratch_->Connect();
    ASSERT_TRUE(db_);
    ASSERT_FALSE(db_->Exec({"CREATE TABLE \"Odd Table\" (id bigserial PRIMARY KEY, \"Text\" text UNIQUE, n int DEFAULT 7)"}));
  }
  std::vector<std::string> Texts() {
    auto rows = db_->Rows({"SELECT \"Text\" FROM \"Odd Table\" ORDER BY id"});
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    for (const auto& r : rows.ok() ? *rows : std::vector<orm::Row>()) out.push_back(r[0].value_or("<NULL>"));
    return out;
  }
  static std::string CopyRows(const std::vector<std::string>& texts) {
    std::string rows;
    for (const std::string& t : texts) {
      orm::AppendCopyField(rows, t);
      rows += '\n';
    }
    return rows;
  }

  std::optional<testsupport::ScratchDatabase> scratch_;
  std::shared_ptr<orm::DB> db_;
};

TEST_F(CopyPgTest, AwkwardTextsTravelUnchangedThroughCopyAndArrayParameters) {
  const orm::CopyInto into{"Odd Table", {"Text"}, "test copy"};
  ASSERT_FALSE(db_->Transact([&](orm::Tx& tx) { return tx.Copy(into, CopyRows(kAwkward)); }));
  EXPECT_EQ(Texts(), kAwkward);
  auto defaults = db_->Rows({"SELECT count(*) FROM \"Odd Table\" WHERE n = 7"});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(*(*defaults)[0][0], std::to_string(kAwkward.size())) << "columns not sent take their defaults";

  auto back = db_->Rows({"SELECT x FROM unnest($1::text[]) WITH ORDINALITY AS u(x, i) ORDER BY i"},
                        {orm::TextArrayLiteral(kAwkward)});
  ASSERT_TRUE(back.ok()) << back.error().Message();
  std::vector<std::string> texts;
  for (const auto& r : *back) texts.push_back(r[0].value_or("<NULL>"));
  EXPECT_EQ(texts, kAwkward);
  auto none = db_->Rows({"SELECT cardinality($1::text[])"}, {orm::TextArrayLiteral({})});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*(*none)[0][0], "0");
}

TEST_F(CopyPgTest, RefusedRowFailsTheWholeCopyWithItsKind) {
  const orm::CopyInto into{"Odd Table", {"Text"}, "test copy"};
  ASSERT_FALSE(db_->Transact([&](orm::Tx& tx) { return tx.Copy(into, CopyRows({"taken"})); }));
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
  base::Error err = db_->Transact([&](orm::Tx& tx) {
    auto pid = tx.Rows({"SELECT pg_backend_pid()"});
    if (!pid.ok()) return pid.error();
    if (base::Error e = admin->Exec({"SELECT pg_terminate_backend(" + *(*pid)[0][0] + ")"})) return e;
    return tx.Copy({"Odd Table", {"Text"}, "test copy"}, "lost\n");
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(orm::ErrConnectionLost())) << err.Message();
  EXPECT_EQ(Texts(), std::vector<std::string>{});
}

}  // namespace
