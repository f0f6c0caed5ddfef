// config-cdk end to end: each test migrates a scratch database of the test server with
// config-migrate and issues codes into it; the server-stop test runs a server of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <set>
#include <thread>

#include "tests/cdk/scripted_codes.h"
#include "tests/support/own_postgres.h"
#include "tests/support/scratch_db.h"
#include "tests/support/subprocess.h"

namespace {

using testsupport::RunResult;
using testsupport::RunSpec;

const std::string kFuture = "2099-12-31";

// The configuration file that points the group "default" at `f`.
std::string ConfigFor(const std::map<std::string, std::string>& f) {
  return "database:\n  default:\n    type: pgsql\n    host: " + f.at("host") + "\n    port: " + f.at("port") +
         "\n    user: " + f.at("user") + "\n    pass: \"" + f.at("password") + "\"\n    name: " + f.at("dbname") +
         "\n";
}

std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

bool IsCode(const std::string& s) {
  return s.size() == 16 && s.find_first_not_of(service::kCodeAlphabet) == std::string::npos;
}

class ConfigCDKTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testsupport::ScratchDatabase::Create();
    if (!scratch_) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
    dir_.Write("config.yaml", ConfigFor(scratch_->fields()));
    db_ = scratch_->Connect();
    ASSERT_NE(db_, nullptr);
  }
  void Migrate() {
    RunResult r = Run(Spec("config-migrate", {}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // `program` in the configuration's folder; config-cdk-scripted with `seed`.
  RunSpec Spec(const std::string& program, std::vector<std::string> args, std::optional<uint64_t> seed = {}) {
    RunSpec spec{seed ? testsupport::TestBinPath(program) : testsupport::BinPath(program), std::move(args)};
    spec.workdir = dir_.path();
    spec.env["KWIL_CONFIG_FILE"] = std::nullopt;
    spec.env["KWIL_CONFIG_PATH"] = std::nullopt;
    spec.env["KWIL_LOG_DEBUG"] = "false";
    if (seed) spec.env[cdktest::kSeedVariable] = std::to_string(*seed);
    return spec;
  }
  static RunResult Run(const RunSpec& spec) { return testsupport::Run(spec); }
  RunResult Issue(std::vector<std::string> args) {
    args.insert(args.begin(), "issue");
    return Run(Spec("config-cdk", std::move(args)));
  }
  RunResult IssueScripted(uint64_t seed, std::vector<std::string> args) {
    args.insert(args.begin(), "issue");
    return Run(Spec("config-cdk-scripted", std::move(args), seed));
  }
  std::vector<orm::Row> Rows(const std::string& sql, const orm::Params& params = {}) {
    auto rows = db_->Rows({sql}, params);
    EXPECT_TRUE(rows.ok()) << sql << ": " << (rows.ok() ? "" : rows.error().Message());
    return rows.ok() ? *rows : std::vector<orm::Row>();
  }
  std::string Value(const std::string& sql) {
    auto rows = Rows(sql);
    return !rows.empty() ? rows.front()[0].value_or("NULL") : "";
  }
  std::vector<std::string> StoredCodes() {
    std::vector<std::string> codes;
    for (const orm::Row& r : Rows("SELECT cdk_code FROM config_gift_cdk ORDER BY id")) codes.push_back(*r[0]);
    return codes;
  }
  void Store(const std::vector<std::string>& codes) {
    for (const std::string& code : codes) {
      ASSERT_FALSE(db_->Exec({"INSERT INTO config_gift_cdk (cdk_code, valid_end_time, \"createTime\", \"updateTime\") "
                              "VALUES ($1, now(), now(), now())"},
                             {code}));
    }
  }

  std::optional<testsupport::ScratchDatabase> scratch_;
  testsupport::TempDir dir_;
  std::shared_ptr<orm::DB> db_;
};

TEST_F(ConfigCDKTest, SmallBatchesLandWithTheTableDefaultsOrTheGivenValues) {
  Migrate();
  RunResult plain = Issue({"--count", "3", "--valid-until", kFuture});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::vector<std::string> codes = testsupport::Lines(plain.out);
  ASSERT_EQ(codes.size(), 3u) << plain.out;
  for (const std::string& c : codes) EXPECT_TRUE(IsCode(c)) << c;
  EXPECT_NE(plain.err.find("config-cdk: issued 3 codes in "), std::string::npos) << plain.err;
  EXPECT_EQ(StoredCodes(), codes);
  // Defaults of the table; the date is midnight in Asia/Shanghai; both times are now.
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk WHERE type = 0 AND exchange_remain_count = 1 AND "
                  "item_reward_ids = '[]' AND elf_reward_ids = '[]' AND title_reward_ids = 0 AND bind_user_id = 0 "
                  "AND remark = '' AND deleted_at IS NULL AND valid_end_time = '2099-12-31T00:00:00+08:00' AND "
                  "\"createTime\" = \"updateTime\" AND \"createTime\" BETWEEN now() - interval '5 minutes' AND now()"),
            "3");

  const std::string remark = "tab\there\nline \\N 'q' \"d\" 中文";
  const std::string out = dir_.path() + "/event/codes.csv";
  dir_.Mkdir("event");
  RunResult given = Issue({"--count", "4", "--valid-until", "2099-06-30T12:00:00Z", "--type", "1", "--items", "7,8",
                           "--pets", "9", "--title", "5", "--bind-user", "42", "--remain", "3", "--remark", remark,
                           "--out", out});
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.out, "");
  EXPECT_NE(given.err.find("issued 4 codes in "), std::string::npos) << given.err;
  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  std::vector<std::string> lines = testsupport::Lines(text.str());
  ASSERT_EQ(lines.size(), 5u) << text.str();
  EXPECT_EQ(lines[0], "code,id");
  lines.erase(lines.begin());
  std::vector<std::string> stored;
  for (const orm::Row& r : Rows("SELECT cdk_code || ',' || id FROM config_gift_cdk WHERE type = 1 AND "
                                "exchange_remain_count = 3 AND item_reward_ids = '[7,8]' AND elf_reward_ids = '[9]' "
                                "AND title_reward_ids = 5 AND bind_user_id = 42 AND remark = $1 AND "
                                "valid_end_time = '2099-06-30T12:00:00Z' ORDER BY id",
                                {remark})) {
    stored.push_back(*r[0]);
  }
  EXPECT_EQ(lines, stored);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() + "/event"), {}), 1) << "a temporary file left";

  // The remark's bound counts characters, as varchar(512) does, not bytes.
  std::string wide;
  for (int i = 0; i < 512; ++i) wide += "中";
  RunResult longest = Issue({"--count", "1", "--valid-until", kFuture, "--remark", wide});
  ASSERT_EQ(longest.status, 0) << longest.err;
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk WHERE char_length(remark) = 512"), "1");
}

TEST_F(ConfigCDKTest, StoredCodesAreNeverIssuedAgain) {
  Migrate();
  // The scripted source's first 60 codes; 30 of the first 40 (the first batch's candidates)
  // and 5 after them are stored already.
  const std::vector<std::string> drawn = cdktest::ScriptedCodes(7, 60);
  std::vector<std::string> taken, expected;
  for (size_t i = 0; i < drawn.size(); ++i) {
    (i % 4 != 3 && (i < 40 || i % 5 == 0) ? taken : expected).push_back(drawn[i]);
  }
  expected.resize(20);
  Store(taken);
  RunResult r = IssueScripted(7, {"--count", "20", "--valid-until", kFuture});
  ASSERT_EQ(r.status, 0) << r.err;
  // The codes not stored before, in the order drawn: 10 from the first batch, the rest from the next.
  EXPECT_EQ(testsupport::Lines(r.out), expected);
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk"), std::to_string(taken.size() + 20));
}

TEST_F(ConfigCDKTest, BatchRefusedByTheUniqueIndexIsDrawnAfresh) {
  Migrate();
  const std::vector<std::string> drawn = cdktest::ScriptedCodes(11, 20);
  // Another session has stored the first code, not yet committed: the existence query cannot
  // see it, so the tool's COPY waits for that session and is then refused.
  auto holder = scratch_->Connect();
  std::promise<void> release;
  std::promise<void> inserted;
  std::thread session([&] {
    base::Error err = holder->Transact([&](orm::Tx& tx) {
      base::Error e = tx.Exec({"INSERT INTO config_gift_cdk (cdk_code, valid_end_time, \"createTime\", \"updateTime\") "
                               "VALUES ($1, now(), now(), now())"},
                              {drawn[0]});
      inserted.set_value();
      release.get_future().wait();
      return e;
    });
    EXPECT_FALSE(err) << err.Message();
  });
  inserted.get_future().wait();
  testsupport::Child tool(Spec("config-cdk-scripted", {"issue", "--count", "5", "--valid-until", kFuture}, 11));
  bool waiting = false;
  for (int i = 0; i < 300 && !waiting; ++i) {
    waiting = Value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "wait_event_type = 'Lock'") != "0";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  release.set_value();
  session.join();
  ASSERT_TRUE(waiting) << "the tool never waited for the other session";
  RunResult r = tool.Wait();
  ASSERT_EQ(r.status, 0) << r.err;
  // The refused batch drew candidates 0 to 9; the fresh one 10 to 19.
  EXPECT_EQ(testsupport::Lines(r.out), std::vector<std::string>(drawn.begin() + 10, drawn.begin() + 15));
  EXPECT_NE(r.err.find("(1 batch refused by the unique index and drawn afresh)"), std::string::npos) << r.err;
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk"), "6");
}

TEST_F(ConfigCDKTest, TwoIssuersAtOnceEachStoreTheirFullCount) {
  Migrate();
  // Both draw the same codes in the same order, so they collide whenever their batches overlap.
  constexpr int kCount = 12000;
  std::vector<RunResult> results(2);
  std::vector<std::thread> threads;
  for (RunResult& r : results) {
    threads.emplace_back([&] { r = IssueScripted(5, {"--count", std::to_string(kCount), "--valid-until", kFuture}); });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> all;
  for (const RunResult& r : results) {
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> codes = testsupport::Lines(r.out);
    EXPECT_EQ(codes.size(), static_cast<size_t>(kCount));
    all.insert(all.end(), codes.begin(), codes.end());
  }
  EXPECT_EQ(AsSet(all).size(), all.size()) << "a code issued twice";
  EXPECT_EQ(AsSet(StoredCodes()), AsSet(all));
}

TEST_F(ConfigCDKTest, BadOptionsAreRefusedAndStoreNothing) {
  Migrate();
  const std::string existing = dir_.Write("taken.csv", "");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string count = "--count", until = "--valid-until";
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"issue", "extra", count, "1", until, kFuture}, "unexpected argument \"extra\""},
      {{"issue", until, kFuture}, "--count is required"},
      {{"issue", count, "5"}, "--valid-until is required"},
      {{"issue", count}, "--count needs a value"},
      {{"issue", count, "1", until, kFuture, "--bogus", "1"}, "unknown option --bogus"},
      {{"issue", count, "1", count, "2", until, kFuture}, "--count given twice"},
      {{"issue", count, "0", until, kFuture}, "count must be between 1 and 10000000, not 0"},
      {{"issue", count, "10000001", until, kFuture}, "count must be between 1 and 10000000"},
      {{"issue", count, "-3", until, kFuture}, "invalid value \"-3\" for --count: not a whole number"},
      {{"issue", count, "1e3", until, kFuture}, "not a whole number"},
      {{"issue", count, "99999999999999999999", until, kFuture}, "out of range"},
      {{"issue", count, "1", until, kFuture, "--type", "2"}, "type must be 0 (reward) or 1 (server naming), not 2"},
      {{"issue", count, "1", until, kFuture, "--items", "1,,2"}, "invalid value \"1,,2\" for --items"},
      {{"issue", count, "1", until, kFuture, "--items", "4294967296"}, "out of range"},
      {{"issue", count, "1", until, kFuture, "--pets", "0"}, "out of range (1 to 4294967295)"},
      {{"issue", count, "1", until, kFuture, "--title", "-1"}, "not a whole number"},
      {{"issue", count, "1", until, kFuture, "--remain", "0"}, "remain count must be between 1 and 2147483647"},
      {{"issue", count, "1", until, kFuture, "--remark", std::string(513, 'x')}, "remark may hold 512 characters, not 513"},
      {{"issue", count, "1", until, kFuture, "--remark", "bad \xff byte"}, "remark is not valid UTF-8 (byte 5)"},
      {{"issue", count, "1", until, "2020-01-01"}, "valid until 2020-01-01T00:00:00+08:00 is not in the future"},
      {{"issue", count, "1", until, "2099-02-30"}, "cannot read \"2099-02-30\""},
      {{"issue", count, "1", until, "2099-12-31T10:00:00"}, "cannot read \"2099-12-31T10:00:00\""},
      {{"issue", count, "1", until, "tomorrow"}, "cannot read \"tomorrow\""},
      {{"issue", count, "1", until, kFuture, "--out", existing}, "exists already"},
      {{"issue", count, "1", until, kFuture, "--out", "/nonexistent/folder/codes.csv"}, "no folder /nonexistent/folder"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(Spec("config-cdk", c.args));
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << testing::PrintToString(c.args) << "\n" << r.err;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk"), "0");

  RunResult help = Run(Spec("config-cdk", {"--help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--valid-until TIME"), std::string::npos) << help.out;
}

TEST_F(ConfigCDKTest, MissingTableOrUniqueIndexIsReported) {
  RunResult none = Issue({"--count", "1", "--valid-until", kFuture});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("table config_gift_cdk does not exist in this database; create it with config-migrate"),
            std::string::npos)
      << none.err;

  Migrate();
  ASSERT_FALSE(db_->Exec({"DROP INDEX idx_config_gift_cdk_cdk_code"}));
  RunResult unguarded = Issue({"--count", "1", "--valid-until", kFuture});
  EXPECT_EQ(unguarded.status, 1);
  EXPECT_NE(unguarded.err.find("has no unique index on cdk_code"), std::string::npos) << unguarded.err;
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk"), "0");
}

TEST_F(ConfigCDKTest, CommitCutOffIsReportedAsUnknownAndNotListed) {
  Migrate();
  // A deferred trigger holds the second batch's COMMIT; the test ends the session meanwhile.
  ASSERT_FALSE(db_->Exec({"CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS "
                          "'BEGIN PERFORM pg_sleep(60); RETURN NULL; END'"}));
  ASSERT_FALSE(db_->Exec({"CREATE CONSTRAINT TRIGGER hold AFTER INSERT ON config_gift_cdk DEFERRABLE INITIALLY "
                          "DEFERRED FOR EACH ROW WHEN (NEW.id > 5000) EXECUTE FUNCTION hold()"}));
  testsupport::Child tool(Spec("config-cdk", {"issue", "--count", "7000", "--valid-until", kFuture}));
  std::string held = "0";
  for (int i = 0; i < 300 && held == "0"; ++i) {
    tool.WaitForLines(SIZE_MAX, std::chrono::milliseconds(100));  // keeps its output flowing
    held = Value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event = 'PgSleep'");
  }
  ASSERT_EQ(held, "1") << "the commit was never held";
  ASSERT_FALSE(db_->Exec({"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                          "current_database() AND wait_event = 'PgSleep'"}));
  RunResult r = tool.Wait();
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> listed = testsupport::Lines(r.out);
  EXPECT_EQ(listed.size(), 5000u);
  EXPECT_NE(r.err.find("the connection to the database broke while a batch was being committed"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("5000 of 7000 codes were stored before the run stopped (all listed on standard output)"),
            std::string::npos)
      << r.err;
  const size_t at = r.err.find("the 2000 codes of the batch being committed may or may not be stored and are listed "
                               "nowhere; look them up by createTime = '");
  ASSERT_NE(at, std::string::npos) << r.err;
  // Here the server rolled the batch back: what the tool gives to look for matches nothing.
  const size_t open = r.err.find('\'', at) + 1;
  const std::string createdAt = r.err.substr(open, r.err.find('\'', open) - open);
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk WHERE \"createTime\" = '" + createdAt + "'"), "0") << createdAt;
  EXPECT_EQ(StoredCodes(), listed);
}

TEST_F(ConfigCDKTest, InterruptStopsAfterTheBatchUnderWayWhichIsListed) {
  Migrate();
  testsupport::Child tool(Spec("config-cdk", {"issue", "--count", "1000000", "--valid-until", kFuture}));
  ASSERT_TRUE(tool.WaitForLines(5000, std::chrono::seconds(60))) << "no codes came";
  kill(tool.pid(), SIGINT);
  RunResult r = tool.Wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("stopped by signal"), std::string::npos) << r.err;
  const std::vector<std::string> listed = testsupport::Lines(r.out);
  EXPECT_EQ(listed.size() % 5000, 0u) << "batches are listed whole";
  EXPECT_EQ(StoredCodes(), listed);
}

// The server stops while the tool issues into a file: whatever the file lists is stored, and
// nothing else unless the tool says a commit was cut off.
TEST(ConfigCDKServerStopTest, RowsListedAreExactlyTheRowsStored) {
  if (!testsupport::PgTestFields()) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
  std::string why;
  auto pg = testsupport::OwnPostgres::Create(&why);
  ASSERT_NE(pg, nullptr) << why;
  ASSERT_TRUE(pg->Start().ok()) << pg->Log();
  testsupport::TempDir dir;
  dir.Write("config.yaml", ConfigFor(pg->Fields()));
  RunSpec migrate{testsupport::BinPath("config-migrate"), {}};
  migrate.workdir = dir.path();
  migrate.env = {{"KWIL_CONFIG_FILE", std::nullopt}, {"KWIL_CONFIG_PATH", std::nullopt}, {"KWIL_LOG_DEBUG", "false"}};
  RunResult migrated = testsupport::Run(migrate);
  ASSERT_EQ(migrated.status, 0) << migrated.err;

  RunSpec issue = migrate;
  issue.program = testsupport::BinPath("config-cdk");
  const std::string out = dir.path() + "/codes.csv";
  issue.args = {"issue", "--count", "1000000", "--valid-until", kFuture, "--out", out};
  auto watcher = orm::DB::Open(pg->ConnInfo(), {});
  ASSERT_TRUE(watcher.ok()) << watcher.error().Message();
  testsupport::Child tool(issue);
  bool storing = false;
  for (int i = 0; i < 600 && !storing; ++i) {
    tool.WaitForLines(SIZE_MAX, std::chrono::milliseconds(100));
    auto n = (*watcher)->Rows({"SELECT count(*) >= 10000 FROM config_gift_cdk"});
    storing = n.ok() && n->front()[0] == "t";
  }
  ASSERT_TRUE(storing) << "no codes came";
  pg->Kill();
  RunResult r = tool.Wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the connection to the database broke"), std::string::npos) << r.err;
  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  std::vector<std::string> lines = testsupport::Lines(text.str());
  ASSERT_FALSE(lines.empty()) << "no file " << out << "\n" << r.err;
  EXPECT_EQ(lines[0], "code,id");
  lines.erase(lines.begin());
  EXPECT_NE(r.err.find(std::to_string(lines.size()) + " of 1000000 codes were stored before the run stopped (all "
                       "listed in " + out + ")"),
            std::string::npos)
      << r.err;

  ASSERT_TRUE(pg->Start().ok()) << pg->Log();
  auto db = orm::DB::Open(pg->ConnInfo(), {});
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto rows = (*db)->Rows({"SELECT cdk_code || ',' || id FROM config_gift_cdk"});
  ASSERT_TRUE(rows.ok());
  std::set<std::string> stored;
  for (const orm::Row& row : *rows) stored.insert(*row[0]);
  const std::set<std::string> reported = AsSet(lines);
  EXPECT_EQ(reported.size(), lines.size());
  EXPECT_TRUE(std::includes(stored.begin(), stored.end(), reported.begin(), reported.end()));
  if (r.err.find("may or may not be stored") == std::string::npos) {
    EXPECT_EQ(stored.size(), reported.size()) << "rows stored that were never listed";
  } else {
    EXPECT_LE(stored.size() - reported.size(), 5000u) << "more than the batch cut off while committing";
  }
}

}  // namespace
