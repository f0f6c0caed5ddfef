// Releases on a scratch database: every apply that changes something is one numbered,
// attributed release with each changed row before and after, announced on its channel once
// stored; an apply that changes nothing, and a plan, make none.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "modules/config/data/export.h"
#include "platform/base/format.h"
#include "modules/config/data/release.h"
#include "modules/config/data/row_check.h"
#include "tests/data/engine_fixture.h"

namespace configdata {
namespace {

// A session LISTENing on the release channel, read with the client library itself.
class Listener {
 public:
  // LISTEN runs outside a transaction block, so it is in force when the constructor returns.
  // PostgreSQL hands a session no notification sent before that, so a test builds its Listener
  // ahead of the first apply it wants to hear.
  explicit Listener(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, (std::string("LISTEN ") + kReleaseChannel).c_str()));
  }
  // PQconnectdb gives back an object even when the connection fails, and PQfinish has to release
  // it in that case too.
  ~Listener() { PQfinish(conn_); }
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }

  // The payloads that came within `wait`, in order.
  std::vector<std::string> Received(std::chrono::milliseconds wait) {
    // Waits out the whole of `wait` instead of returning at the first payload. A second,
    // unexpected notification therefore shows up in the result, and an empty result means that
    // nothing came in that time.
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      // Sleeps at most 50 ms a turn, so the loop looks at the deadline regularly on a silent
      // channel. The result can be ignored because PQconsumeInput does not block when there is
      // nothing to read.
      poll(&p, 1, 50);
      PQconsumeInput(conn_);
      // One read may bring several notifications; PQnotifies hands them out one at a time and
      // gives null when none is left. Each is memory of libpq's, so the payload is copied into
      // `out` before PQfreemem.
      while (PGnotify* n = PQnotifies(conn_)) {
        if (std::string(n->relname) == kReleaseChannel) out.push_back(n->extra);
        PQfreemem(n);
      }
    }
    return out;
  }

 private:
  PGconn* conn_;
};

// SetUp runs for each test and creates and migrates a scratch database of its own, which is why
// the tests can name release numbers outright, starting from 1.
class ReleaseTest : public EngineTest {
 protected:
  // A JSON value of a query's first cell.
  orm::Json Json(const std::string& sql) { return orm::Json::parse(Value(sql)); }
  // The newest release's number as the fixture's session sees it, 0 while there is none. If the
  // transaction fails, n stays -1, which matches no number a test expects.
  int64_t Current() {
    int64_t n = -1;
    EXPECT_FALSE(db_->Transact([&](orm::Tx& tx) -> base::Error {
      auto r = CurrentRelease(tx);
      if (!r.ok()) return r.error();
      n = *r;
      return {};
    }));
    return n;
  }
};

TEST_F(ReleaseTest, EachApplyThatChangesSomethingIsOneReleaseWithItsHistory) {
  // Has to listen before the first apply, or release 1 would be announced to nobody.
  Listener listener(scratch_->ConnInfo());
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(Current(), 0);
  // The times are given, not left to the import, so that the history's createTime can be compared
  // with a fixed text further down.
  const std::string row1 = R"({"id":1,"createTime":"2026-01-02T03:04:05Z","updateTime":"2026-01-02T03:04:05Z","product_id":101,"lumodou_price":5})";
  ImportResult first = Apply("config_shop", {row1, R"({"id":2,"product_id":102,"remark":"a"})"}, false, "two rows");
  ASSERT_EQ(first.status, ImportResult::Status::kDone) << first.failure.Message();
  ASSERT_EQ(first.releases.size(), 1u);
  EXPECT_EQ(first.releases[0].number, 1);
  // Comparing the whole list checks two things: the payload is the release number as decimal text,
  // and it was sent exactly once.
  EXPECT_EQ(listener.Received(std::chrono::milliseconds(500)), std::vector<std::string>{"1"});

  // With prune on, this makes one change of each kind: id 1 goes from lumodou_price 5 to 7, id 2
  // is left out and so deleted, id 3 is new. The counts 1|1|1 and the three history rows below
  // rest on this.
  ImportResult second = Apply("config_shop", {R"({"id":1,"product_id":101,"lumodou_price":7})", R"({"id":3,"product_id":103})"},
                              true, "line one\nline two");
  ASSERT_EQ(second.status, ImportResult::Status::kDone) << second.failure.Message();
  ASSERT_EQ(second.releases.size(), 1u);
  EXPECT_EQ(second.releases[0].number, 2);
  EXPECT_EQ(listener.Received(std::chrono::milliseconds(500)), std::vector<std::string>{"2"});

  // Nothing to change, or only a plan: no release, no notification.
  ImportResult same = Apply("config_shop", {R"({"id":1,"product_id":101,"lumodou_price":7})", R"({"id":3,"product_id":103})"}, true);
  ASSERT_EQ(same.status, ImportResult::Status::kDone);
  EXPECT_TRUE(same.releases.empty());
  ImportOptions plan;
  plan.plan = true;
  ChangeSet set;
  CollectChanges sink(&set, 100);
  ASSERT_EQ(Import(Group({{&EngineTable("config_shop"), MemoryRows("x", RowsText({R"({"id":9,"product_id":9})"})), {}}}),
                   plan, &sink)
                .status,
            ImportResult::Status::kDone);
  // One wait covers both imports above, the unchanged one and the plan, since a notification from
  // either would still be queued here.
  EXPECT_TRUE(listener.Received(std::chrono::milliseconds(500)).empty());
  EXPECT_EQ(Current(), 2);

  // The release: who, why, what, and what the table held afterwards.
  EXPECT_EQ(Value("SELECT author || '|' || note || '|' || inserted || '|' || updated || '|' || deleted FROM "
                  "config_release WHERE id = 2"),
            "tester|line one\nline two|1|1|1");
  // A JSON object keyed by table name; one entry is expected because the import was given
  // config_shop alone.
  const orm::Json tables = Json("SELECT tables FROM config_release WHERE id = 2");
  ASSERT_TRUE(tables.contains("config_shop")) << tables.dump();
  EXPECT_EQ(tables.size(), 1u) << tables.dump();
  // The state as read now, before any edit by hand. It must agree with what the release recorded,
  // and it is the baseline for the two checksum comparisons that follow.
  TableState state;
  ASSERT_FALSE(db_->Transact([&](orm::Tx& tx) -> base::Error {
    auto s = ReadTableState(tx, EngineTable("config_shop"));
    if (!s.ok()) return s.error();
    state = *s;
    return {};
  }));
  EXPECT_EQ(tables["config_shop"]["rows"], 2);
  EXPECT_EQ(tables["config_shop"]["checksum"], state.checksum);
  EXPECT_EQ(tables["config_shop"]["inserted"], 1);
  // A change by hand shows in the checksum, whatever the session's time zone.
  ASSERT_FALSE(db_->Exec({"UPDATE config_shop SET remark = 'by hand' WHERE id = 3"}));
  // SET LOCAL ends with the transaction, so the session's own time zone is back for the statements
  // after it.
  ASSERT_FALSE(db_->Transact([&](orm::Tx& tx) -> base::Error {
    if (base::Error e = tx.Exec({"SET LOCAL TimeZone = 'America/New_York'"})) return e;
    auto s = ReadTableState(tx, EngineTable("config_shop"));
    if (!s.ok()) return s.error();
    EXPECT_EQ(s->rows, 2);
    EXPECT_NE(s->checksum, state.checksum);
    return {};
  }));
  // Puts back the empty remark id 3 was stored with, so the rows are again those of release 2 and
  // the checksum must return to the baseline, this time read under a third time zone.
  ASSERT_FALSE(db_->Exec({"UPDATE config_shop SET remark = '' WHERE id = 3"}));
  ASSERT_FALSE(db_->Transact([&](orm::Tx& tx) -> base::Error {
    if (base::Error e = tx.Exec({"SET LOCAL TimeZone = 'Asia/Tokyo'"})) return e;
    auto s = ReadTableState(tx, EngineTable("config_shop"));
    if (!s.ok()) return s.error();
    EXPECT_EQ(s->checksum, state.checksum) << "the same rows, another session time zone";
    return {};
  }));

  // The history: each changed row before and after, in the rows' own JSON form.
  auto history = db_->Rows({"SELECT row_id::text, op, before::text, after::text FROM config_release_row WHERE "
                            "release_id = 2 ORDER BY row_id"});
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 3u);
  // Ordered by row_id, so index 0 is id 1 (updated), 1 is id 2 (deleted) and 2 is id 3 (inserted).
  const orm::Row &updated = (*history)[0], &deleted = (*history)[1], &inserted = (*history)[2];
  EXPECT_EQ(updated[1], "update");
  EXPECT_EQ(orm::Json::parse(updated[2].value_or("null"))["lumodou_price"], 5);
  EXPECT_EQ(orm::Json::parse(updated[3].value_or("null"))["lumodou_price"], 7);
  // The same instant as the Z form in row1, written with a UTC offset and not in the Asia/Shanghai
  // zone the test process runs in.
  EXPECT_EQ(orm::Json::parse(updated[2].value_or("null"))["createTime"], "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(deleted[1], "delete");
  EXPECT_EQ(orm::Json::parse(deleted[2].value_or("null"))["remark"], "a");
  // The side that does not exist is an SQL NULL, not the JSON text null: a delete has no after, an
  // insert no before.
  EXPECT_FALSE(deleted[3].has_value());
  EXPECT_EQ(inserted[1], "insert");
  EXPECT_FALSE(inserted[2].has_value());
  // Every kept row is a row the engine reads back without a fault (what a rollback feeds it).
  auto all = db_->Rows({"SELECT coalesce(after, before)::text FROM config_release_row"});
  ASSERT_TRUE(all.ok());
  // Two inserts from release 1 and three changes from release 2. The updates by hand went past the
  // import and left no history.
  EXPECT_EQ(all->size(), 5u);
  for (const orm::Row& r : *all) {
    const orm::Json row = orm::Json::parse(r[0].value_or("null"));
    // As many members as the table has columns: the history keeps whole rows, not just the members
    // that changed.
    EXPECT_EQ(row.size(), EngineTable("config_shop").columns.size()) << row.dump();
    const FileRow read = RowFromJSON(EngineTable("config_shop"), row);
    EXPECT_TRUE(CheckRow(EngineTable("config_shop"), "history", read).empty()) << row.dump();
  }
}

TEST_F(ReleaseTest, RowsWrittenStraightIntoTheTableHaveTheirHistoryToo) {
  // Rows that give every member go straight into the table; out of id order they are merged
  // again in order. Either way each has its history, beside the update of a staged row.
  auto full = [](int id) {
    // Gives every column, with product_id kept distinct by id: full(4) has remark "r4" and
    // product_id 104. Both times carry +08:00.
    return base::Sprintf(R"({"id":%d,"createTime":"2026-01-02T10:00:00+08:00","updateTime":"2026-01-02T10:00:00+08:00","deletedAt":null,"is_enable":1,"remark":"r%d","product_id":%d,"product_type":1,"lumodou_price":1,"jindou_price":2})",
                         id, id, 100 + id);
  };
  // Ids 1 and 2 are complete and in order; id 3 leaves members to their defaults, so its remark is
  // stored empty.
  ASSERT_EQ(Apply("config_shop", {full(1), full(2), R"({"id":3,"product_id":103})"}).status, ImportResult::Status::kDone);
  // The complete rows come in falling order, 6, 5, 4, and id 3 is now an update that changes its
  // remark to "x".
  ASSERT_EQ(Apply("config_shop", {full(6), full(5), full(4), R"({"id":3,"product_id":103,"remark":"x"})"}).status,
            ImportResult::Status::kDone);
  // In SQL, joining with NULL gives NULL and string_agg skips it, so a history row without its
  // after would be absent from the text and fail the comparison.
  EXPECT_EQ(Value("SELECT string_agg(release_id || ':' || row_id || ':' || op || ':' || (after->>'remark'), ',' "
                  "ORDER BY release_id, row_id) FROM config_release_row"),
            "1:1:insert:r1,1:2:insert:r2,1:3:insert:,2:3:update:x,2:4:insert:r4,2:5:insert:r5,2:6:insert:r6");
}

TEST_F(ReleaseTest, TwoAppliesAtOnceMakeTwoReleasesInTheOrderTheyAreStored) {
  // Each import running at the same time needs its own pair of sessions; the first thread takes
  // the fixture's pair, the second this one.
  auto second = scratch_->Connect();
  auto secondReader = scratch_->Connect();
  ASSERT_TRUE(second && secondReader);
  ImportResult a, b;
  auto apply = [&](std::shared_ptr<orm::DB> db, std::shared_ptr<orm::DB> reader, const std::string& remark,
                   ImportResult* out) {
    ImportOptions options;
    options.release = {"tester", remark};
    // For "a" this gives {"id":1,"product_id":1,"remark":"a"}. The remark is also the release's
    // note, which later tells whose row was stored.
    const std::string rows = RowsText({R"({"id":1,"product_id":1,"remark":")" + remark + "\"}"});
    *out = Import({ImportGroup{db, reader, {{&EngineTable("config_shop"), MemoryRows(remark, rows), {}}}}}, options);
  };
  std::thread one([&] { apply(db_, reader_, "a", &a); });
  std::thread two([&] { apply(second, secondReader, "b", &b); });
  // The results are written by the threads, so they may be read only after both joins.
  one.join();
  two.join();
  ASSERT_EQ(a.status, ImportResult::Status::kDone) << a.failure.Message();
  ASSERT_EQ(b.status, ImportResult::Status::kDone) << b.failure.Message();
  ASSERT_EQ(a.releases.size() + b.releases.size(), 2u);
  // The later release is the one whose row is stored, and it saw the earlier one's.
  const int64_t last = std::max(a.releases[0].number, b.releases[0].number);
  // Either thread may come first; the checks ask for the numbers 1 and 2 without saying whose is
  // which.
  EXPECT_EQ(std::min(a.releases[0].number, b.releases[0].number), 1);
  EXPECT_EQ(last, 2);
  const std::string lastNote = Value("SELECT note FROM config_release WHERE id = 2");
  EXPECT_EQ(Value("SELECT remark FROM config_shop WHERE id = 1"), lastNote);
  // An insert here would mean that the second import compared its row with the table as it was
  // before the first one was stored.
  EXPECT_EQ(Value("SELECT op FROM config_release_row WHERE release_id = 2"), "update");
}

TEST_F(ReleaseTest, ConfigDataImportNamesItsAuthorAndNoteAndRefusesBadOnes) {
  auto tool = [&](std::vector<std::string> args) {
    testsupport::RunSpec spec{testsupport::BinPath("config-data"), std::move(args)};
    spec.workdir = dir_.path();
    spec.env = {{"KWIL_CONFIG_FILE", std::nullopt}, {"KWIL_CONFIG_PATH", std::nullopt}, {"KWIL_LOG_DEBUG", "false"}};
    return testsupport::Run(spec);
  };
  dir_.Write("d/config_shop.json", RowsText({R"({"id":1,"product_id":1})"}));
  const std::vector<std::string> shop = {"--tables", "config_shop"};
  // Puts the command in front and the table choice behind: {"--note", "again"} becomes import d
  // --note again --tables config_shop. The folder d is relative to the tool's working directory.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"import", "d"});
    args.insert(args.end(), shop.begin(), shop.end());
    return args;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string refusal;
  };
  const Case refused[] = {
      {"a note too long", {"--note", std::string(4097, 'n')}, "the note is longer than 4096 characters"},
      {"an escape in the note", {"--note", "a\x1b[2Jb"}, "the note holds the control or format character U+001B"},
      {"a line feed in the author", {"--author", "a\nb"}, "the author holds the control or format character U+000A"},
      {"an empty author", {"--author", ""}, "the author is empty"},
      {"a note that is no UTF-8", {"--note", "\xff"}, "the note is not UTF-8 text"},
  };
  // Exit status 2 is expected for each refusal, with the reason on standard error after the tool's
  // name.
  for (const Case& c : refused) {
    testsupport::RunResult r = tool(with(c.args));
    EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find("config-data: " + c.refusal), std::string::npos) << c.name << "\n" << r.err;
  }
  // The file in d holds a valid new row, so an empty table shows that the refused runs stopped
  // before storing it.
  EXPECT_EQ(Value("SELECT count(*) FROM config_shop"), "0");

  // With neither option given, the author falls back to the operating system's user and the note
  // stays empty. It is release 1, so the refused runs used up no number.
  testsupport::RunResult byDefault = tool(with({}));
  ASSERT_EQ(byDefault.status, 0) << byDefault.err;
  EXPECT_NE(byDefault.err.find("config-data: release 1 recorded"), std::string::npos) << byDefault.err;
  EXPECT_EQ(Value("SELECT author || '|' || note FROM config_release WHERE id = 1"), OperatingSystemUser() + "|");

  // A different product_id gives the next run something to change; without it there would be no
  // release to carry the author and note.
  dir_.Write("d/config_shop.json", RowsText({R"({"id":1,"product_id":2})"}));
  // The author is given in the joined --author=value form, the note as two arguments, so both
  // spellings are covered.
  testsupport::RunResult named = tool(with({"--note", "价格 调整\nsecond line", "--author=小明"}));
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(Value("SELECT author || '|' || note FROM config_release WHERE id = 2"), "小明|价格 调整\nsecond line");
  // Nothing to change: no release.
  testsupport::RunResult again = tool(with({"--note", "again"}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("recorded"), std::string::npos) << again.err;
  EXPECT_EQ(Value("SELECT count(*) FROM config_release"), "2");
}

// Needs no database, so unlike the tests above it also runs where no scratch database is
// configured.
TEST(ReleaseInfoTest, WordsOutOfBoundsAreRefusedNotCut) {
  struct Case {
    ReleaseInfo info;
    std::string error;  // empty: accepted
  };
  // Both limits are tried on either side: 128 and 4096 characters pass, 129 and 4097 do not.
  // Positions count from 1, so the line feed in "al\nice" is at character 3. Line feeds and tabs
  // are accepted in a note, a carriage return is not. The NUL case passes its length, as the
  // literal would otherwise end at "a".
  const Case cases[] = {
      {{"alice", "a note\nwith lines\tand a tab"}, ""},
      {{"小明", "中文　全角空格 and é"}, ""},
      {{std::string(128, 'a'), std::string(4096, 'n')}, ""},
      {{std::string(129, 'a'), ""}, "the author is longer than 128 characters"},
      {{"alice", std::string(4097, 'n')}, "the note is longer than 4096 characters"},
      {{"alice", std::string(1 << 20, 'n')}, "the note is longer than 4096 characters"},
      {{"", ""}, "the author is empty"},
      {{"al\nice", ""}, "the author holds the control or format character U+000A at character 3"},
      {{"alice", std::string("a\0b", 3)}, "the note holds a NUL character"},
      {{"alice", "\xe2\x80\xae reversed"}, "the note holds the control or format character U+202E at character 1"},
      {{"alice", "\xc3"}, "the note is not UTF-8 text"},
      {{"alice", "a\rb"}, "the note holds the control or format character U+000D at character 2"},
  };
  for (const Case& c : cases) {
    base::Error err = CheckReleaseInfo(c.info);
    // An accepted case compares equal to the empty text. The words are cut to 20 bytes so that a
    // failure does not print the note of a million characters.
    EXPECT_EQ(err.Message(), c.error) << c.info.author.substr(0, 20) << " / " << c.info.note.substr(0, 20);
  }
}

}  // namespace
}  // namespace configdata
