// config-cdk end to end: each test migrates a scratch database of the test server with
// config-migrate and issues codes into it; the server-stop test runs a server of its own.
//
// The failure cases hold the tool to its promise: every stored code is listed, or named on
// standard error by the query of its batch's key, and that query selects exactly the stored
// codes not listed; a list never ends in part of a batch, and a list of stored codes is never
// removed or put over another file.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "tests/cdk/commit_proxy.h"
#include "tests/cdk/scripted_codes.h"
#include "tests/support/own_postgres.h"
#include "tests/support/scratch_db.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;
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

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The "code,id" lines of a list file, without its header (which must be there).
std::vector<std::string> CSVLines(const std::string& text) {
  std::vector<std::string> lines = testsupport::Lines(text);
  EXPECT_FALSE(lines.empty()) << "no header";
  if (!lines.empty()) {
    EXPECT_EQ(lines[0], "code,id");
    lines.erase(lines.begin());
  }
  return lines;
}

// The query of a batch's key in the tool's account (after `after`), or "" when there is none.
std::string KeyQuery(const std::string& err, const std::string& after) {
  size_t at = err.find(after);
  if (at == std::string::npos) return "";
  at = err.find("they are the rows of\n    ", at);
  if (at == std::string::npos) return "";
  at += std::string("they are the rows of\n    ").size();
  return err.substr(at, err.find('\n', at) - at);
}

// The files in `folder` whose names start with `prefix`.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// A tmpfs of `size` on a folder of its own, unmounted when the object goes: a disk that fills.
class SmallDisk {
 public:
  // nullptr with the reason in *why when mounting is not permitted here.
  static std::unique_ptr<SmallDisk> Mount(const std::string& size, std::string* why) {
    std::unique_ptr<SmallDisk> disk(new SmallDisk());
    const std::string options = "size=" + size + ",mode=0700";
    if (mount("tmpfs", disk->dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      *why = std::string("cannot mount a tmpfs for a full disk: ") + std::strerror(errno);
      return nullptr;
    }
    disk->mounted_ = true;
    return disk;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  SmallDisk() = default;
  testsupport::TempDir dir_;
  bool mounted_ = false;
};

// Ctrl-C twice, 300 ms apart: the second must end the tool at once (within 5 s).
RunResult InterruptTwice(testsupport::Child& tool) {
  kill(tool.pid(), SIGINT);
  std::this_thread::sleep_for(300ms);
  kill(tool.pid(), SIGINT);
  const auto start = std::chrono::steady_clock::now();
  RunResult r = tool.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the second signal did not end the tool at once";
  return r;
}

// The TCP keepalive timers of `pid`'s sockets, in seconds, as /proc/net/tcp shows them: one
// entry per socket whose keepalive timer runs (an idle socket without keepalives has none).
std::vector<double> KeepaliveTimers(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<double> timers;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // timer is "kind:when", the kind 02 for keepalive, when in hundredths of a second.
      if (inodes.contains(inode) && timer.rfind("02:", 0) == 0) {
        timers.push_back(static_cast<double>(std::stoul(timer.substr(3), nullptr, 16)) / 100);
      }
    }
  }
  return timers;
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
  // Points the tool at `port` on the server's host instead (a proxy).
  void UsePort(int port) {
    auto fields = scratch_->fields();
    fields["port"] = std::to_string(port);
    dir_.Write("config.yaml", ConfigFor(fields));
  }
  void SetEnv(RunSpec& spec, std::optional<uint64_t> seed = {}) {
    spec.workdir = dir_.path();
    spec.env["KWIL_CONFIG_FILE"] = std::nullopt;
    spec.env["KWIL_CONFIG_PATH"] = std::nullopt;
    spec.env["KWIL_LOG_DEBUG"] = "false";
    if (seed) spec.env[cdktest::kSeedVariable] = std::to_string(*seed);
  }
  // `program` in the configuration's folder; config-cdk-scripted with `seed`.
  RunSpec Spec(const std::string& program, std::vector<std::string> args, std::optional<uint64_t> seed = {}) {
    RunSpec spec{seed ? testsupport::TestBinPath(program) : testsupport::BinPath(program), std::move(args)};
    SetEnv(spec, seed);
    return spec;
  }
  // A bash command line in the configuration's folder; $CDK is config-cdk.
  RunSpec Shell(const std::string& script) {
    RunSpec spec{"/bin/bash", {"-c", script}};
    SetEnv(spec);
    spec.env["CDK"] = testsupport::BinPath("config-cdk");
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
  // "code,id" of every stored row, or of the rows `query` (a key's) selects.
  std::set<std::string> StoredPairs(const std::string& query = "SELECT id, cdk_code FROM config_gift_cdk") {
    std::set<std::string> pairs;
    for (const orm::Row& r : Rows(query)) pairs.insert(*r[1] + "," + *r[0]);
    return pairs;
  }
  // Holds the stored codes against the listed ones ("code" or "code,id" lines): the listed
  // ones are stored, and the rest of the stored ones are exactly what `key` selects ("" when
  // the account names no batch).
  void ExpectListedOrKeyed(const std::vector<std::string>& listed, const std::string& key) {
    const bool pairs = !listed.empty() && listed[0].find(',') != std::string::npos;
    std::set<std::string> rest;
    for (const std::string& p : StoredPairs()) rest.insert(pairs ? p : p.substr(0, p.find(',')));
    for (const std::string& l : listed) EXPECT_EQ(rest.erase(l), 1u) << "listed, not stored: " << l;
    std::set<std::string> keyed;
    if (!key.empty()) {
      for (const std::string& p : StoredPairs(key)) keyed.insert(pairs ? p : p.substr(0, p.find(',')));
    }
    EXPECT_EQ(rest, keyed) << "stored codes neither listed nor selected by the key " << key;
  }
  void Store(const std::vector<std::string>& codes) {
    for (const std::string& code : codes) {
      ASSERT_FALSE(db_->Exec({"INSERT INTO config_gift_cdk (cdk_code, valid_end_time, \"createTime\", \"updateTime\") "
                              "VALUES ($1, now(), now(), now())"},
                             {code}));
    }
  }
  // Until the tool's COPY waits for a lock, at most 30 s.
  bool WaitForLockedCopy() {
    for (int i = 0; i < 300; ++i) {
      if (Value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                "wait_event_type = 'Lock' AND query LIKE 'COPY%'") != "0") {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Another session holding `config_gift_cdk` locked until Release.
  class TableLock {
   public:
    explicit TableLock(std::shared_ptr<orm::DB> db) : db_(std::move(db)) {
      std::promise<void> locked;
      thread_ = std::thread([this, &locked] {
        base::Error err = db_->Transact([&](orm::Tx& tx) {
          base::Error e = tx.Exec({"LOCK TABLE config_gift_cdk IN ACCESS EXCLUSIVE MODE"});
          locked.set_value();
          release_.get_future().wait();
          return e;
        });
        EXPECT_FALSE(err) << err.Message();
      });
      locked.get_future().wait();
    }
    ~TableLock() { Release(); }
    void Release() {
      if (!thread_.joinable()) return;
      release_.set_value();
      thread_.join();
    }

   private:
    std::shared_ptr<orm::DB> db_;
    std::promise<void> release_;
    std::thread thread_;
  };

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
  // RFC 3339 in lower case, microseconds kept.
  RunResult given = Issue({"--count", "4", "--valid-until", "2099-06-30t12:00:00.123456z", "--type", "1", "--items",
                           "7,8", "--pets", "9", "--title", "5", "--bind-user", "42", "--remain", "3", "--remark", remark,
                           "--out", out});
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.out, "");
  EXPECT_NE(given.err.find("issued 4 codes in "), std::string::npos) << given.err;
  std::vector<std::string> lines = CSVLines(ReadFile(out));
  std::vector<std::string> stored;
  for (const orm::Row& r : Rows("SELECT cdk_code || ',' || id FROM config_gift_cdk WHERE type = 1 AND "
                                "exchange_remain_count = 3 AND item_reward_ids = '[7,8]' AND elf_reward_ids = '[9]' "
                                "AND title_reward_ids = 5 AND bind_user_id = 42 AND remark = $1 AND "
                                "valid_end_time = '2099-06-30T12:00:00.123456Z' ORDER BY id",
                                {remark})) {
    stored.push_back(*r[0]);
  }
  EXPECT_EQ(lines, stored);
  EXPECT_EQ(lines.size(), 4u);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() + "/event"), {}), 1) << "a temporary file left";

  // --out - puts the same lines on standard output.
  RunResult dash = Issue({"--count", "2", "--valid-until", kFuture, "--out", "-", "--batch-size", "1"});
  ASSERT_EQ(dash.status, 0) << dash.err;
  const std::vector<std::string> dashLines = CSVLines(dash.out);
  EXPECT_EQ(dashLines.size(), 2u) << dash.out;
  for (const std::string& l : dashLines) EXPECT_EQ(StoredPairs("SELECT id, cdk_code FROM config_gift_cdk WHERE cdk_code = '" +
                                                               l.substr(0, l.find(',')) + "'").count(l), 1u) << l;

  // The remark's bound counts characters, as varchar(512) does, not bytes.
  std::string wide;
  for (int i = 0; i < 512; ++i) wide += "中";
  RunResult longest = Issue({"--count", "1", "--valid-until", kFuture, "--remark", wide});
  ASSERT_EQ(longest.status, 0) << longest.err;
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk WHERE char_length(remark) = 512"), "1");
}

TEST_F(ConfigCDKTest, StoredCodesAreNeverIssuedAgain) {
  Migrate();
  // The scripted source's first 60 codes; 30 of the first 40 and 5 after them are stored
  // already.
  const std::vector<std::string> drawn = cdktest::ScriptedCodes(7, 60);
  std::vector<std::string> taken, expected;
  for (size_t i = 0; i < drawn.size(); ++i) {
    (i % 4 != 3 && (i < 40 || i % 5 == 0) ? taken : expected).push_back(drawn[i]);
  }
  expected.resize(20);
  Store(taken);
  RunResult r = IssueScripted(7, {"--count", "20", "--valid-until", kFuture});
  ASSERT_EQ(r.status, 0) << r.err;
  // The codes not stored before, in the order drawn.
  EXPECT_EQ(testsupport::Lines(r.out), expected);
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk"), std::to_string(taken.size() + 20));
  EXPECT_NE(r.err.find("codes were stored already and replaced by fresh ones"), std::string::npos) << r.err;
}

// Rows written with ids of their own leave the id sequence behind them: the run stops at the
// first refusal and says how to move the sequence, rather than sending the batch again with
// the same ids; once the sequence is moved, a run stores its codes.
TEST_F(ConfigCDKTest, IdsTakenByRowsWrittenWithIdsOfTheirOwnStopTheRunWithTheRemedy) {
  Migrate();
  ASSERT_FALSE(db_->Exec({"INSERT INTO config_gift_cdk (id, cdk_code, valid_end_time, \"createTime\", \"updateTime\") "
                          "SELECT g, 'X' || lpad(g::text, 15, '0'), now(), now(), now() FROM generate_series(1, 50) g"}));
  RunResult r = Issue({"--count", "30", "--valid-until", kFuture});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string sequence = Value("SELECT pg_get_serial_sequence('config_gift_cdk', 'id')");
  EXPECT_NE(r.err.find("stored rows already hold 30 of the ids the sequence " + sequence +
                       " gave this batch: the sequence is behind the table's largest id, 50"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("times in a row"), std::string::npos) << "sent again with the same ids:\n" << r.err;
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk"), "50");
  // The remedy the message gives.
  const size_t at = r.err.find("SELECT setval(");
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_FALSE(db_->Exec({r.err.substr(at, r.err.find(" and run again", at) - at)}));
  RunResult again = Issue({"--count", "30", "--valid-until", kFuture});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk"), "80");
}

TEST_F(ConfigCDKTest, BatchRefusedByTheUniqueIndexIsSentAgainWithFreshCodes) {
  Migrate();
  const std::vector<std::string> drawn = cdktest::ScriptedCodes(11, 20);
  // Another session has stored the first code, not yet committed: the tool's COPY waits for
  // that session and is then refused.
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
  const bool waiting = WaitForLockedCopy();
  release.set_value();
  session.join();
  ASSERT_TRUE(waiting) << "the tool never waited for the other session";
  RunResult r = tool.Wait();
  ASSERT_EQ(r.status, 0) << r.err;
  // The code stored meanwhile is replaced by the next one drawn.
  EXPECT_EQ(testsupport::Lines(r.out), std::vector<std::string>(drawn.begin() + 1, drawn.begin() + 6));
  EXPECT_NE(r.err.find("(1 drawn code was stored already and replaced by fresh ones)"), std::string::npos) << r.err;
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk"), "6");
}

TEST_F(ConfigCDKTest, TwoIssuersAtOnceEachStoreTheirFullCount) {
  Migrate();
  // Both draw the same codes in the same order, so they collide whenever their batches overlap.
  constexpr int kCount = 12000;
  std::vector<RunResult> results(2);
  std::vector<std::thread> threads;
  for (RunResult& r : results) {
    threads.emplace_back([&] {
      r = IssueScripted(5, {"--count", std::to_string(kCount), "--valid-until", kFuture, "--batch-size", "3000"});
    });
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
      {{"issue", count, "1", until, kFuture, "--batch-size", "0"}, "batch size must be between 1 and 100000, not 0"},
      {{"issue", count, "1", until, kFuture, "--batch-size", "100001"}, "batch size must be between 1 and 100000"},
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
      {{"issue", count, "1", until, "2099-12-31T10:00:00.1234567Z"}, "the time is kept to the microsecond"},
      {{"issue", count, "1", until, "tomorrow"}, "cannot read \"tomorrow\""},
      {{"issue", count, "1", until, kFuture, "--out", existing}, "exists already"},
      {{"issue", count, "1", until, kFuture, "--out", "/nonexistent/folder/codes.csv"}, "no folder /nonexistent/folder"},
      // Fits the file system, but its temporary name does not.
      {{"issue", count, "1", until, kFuture, "--out", dir_.path() + "/" + std::string(250, 'c')}, "File name too long"},
      {{"issue", count, "1", until, kFuture, "--out", dir_.path() + "/"}, "names no file"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(Spec("config-cdk", c.args));
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << testing::PrintToString(c.args) << "\n" << r.err;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk"), "0");
  EXPECT_EQ(FilesStartingWith(dir_.path(), ".c").size(), 0u) << "a temporary file left";

  for (const char* help : {"--help", "-h"}) {
    RunResult r = Run(Spec("config-cdk", {help}));
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_NE(r.out.find("--valid-until TIME"), std::string::npos) << help << "\n" << r.out;
  }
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

TEST_F(ConfigCDKTest, CommitEndedByTheServerIsInDoubtAndItsKeyFindsNothing) {
  Migrate();
  // A deferred trigger holds the second batch's COMMIT; the test ends the session meanwhile.
  ASSERT_FALSE(db_->Exec({"CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS "
                          "'BEGIN PERFORM pg_sleep(60); RETURN NULL; END'"}));
  ASSERT_FALSE(db_->Exec({"CREATE CONSTRAINT TRIGGER hold AFTER INSERT ON config_gift_cdk DEFERRABLE INITIALLY "
                          "DEFERRED FOR EACH ROW WHEN (NEW.id > 5000) EXECUTE FUNCTION hold()"}));
  testsupport::Child tool(Spec("config-cdk", {"issue", "--count", "7000", "--valid-until", kFuture, "--batch-size",
                                              "5000", "--out", dir_.path() + "/doubt.csv"}));
  std::string held = "0";
  for (int i = 0; i < 300 && held == "0"; ++i) {
    tool.WaitForLines(SIZE_MAX, 100ms);  // keeps its output flowing
    held = Value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event = 'PgSleep'");
  }
  ASSERT_EQ(held, "1") << "the commit was never held";
  ASSERT_FALSE(db_->Exec({"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                          "current_database() AND wait_event = 'PgSleep'"}));
  RunResult r = tool.Wait();
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> listed = CSVLines(ReadFile(dir_.path() + "/doubt.csv"));
  EXPECT_EQ(listed.size(), 5000u);
  EXPECT_NE(r.err.find("the connection to the database broke while a batch was being committed"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("5000 of 7000 codes were stored before the run stopped (all listed in " + dir_.path() +
                       "/doubt.csv)"),
            std::string::npos)
      << r.err;
  const std::string key = KeyQuery(r.err, "the 2000 codes of the batch being committed may or may not be stored");
  ASSERT_NE(key, "") << r.err;
  // Here the server rolled the batch back: its key selects nothing.
  EXPECT_EQ(StoredPairs(key).size(), 0u) << key;
  ExpectListedOrKeyed(listed, "");
}

// The connection breaks after COMMIT was sent: the batch is in doubt, and its key selects
// exactly the stored codes that are not listed, whether the server committed it or not.
TEST_F(ConfigCDKTest, CommitWhoseAnswerIsLostIsInDoubtAndItsKeyIsExact) {
  Migrate();
  using Mode = cdktest::CommitProxy::Mode;
  struct Case {
    Mode mode;
    int nth;  // the batch whose COMMIT is cut off
  };
  int run = 0;
  for (const Case& c : {Case{Mode::kPassThenCut, 2}, Case{Mode::kDropAndCut, 2}, Case{Mode::kPassThenCut, 1}}) {
    const bool committed = c.mode == Mode::kPassThenCut;
    SCOPED_TRACE(std::string(committed ? "committed" : "not committed") + ", batch " + std::to_string(c.nth));
    ASSERT_FALSE(db_->Exec({"TRUNCATE config_gift_cdk"}));
    cdktest::CommitProxy proxy(scratch_->fields().at("host"), std::stoi(scratch_->fields().at("port")), c.nth, c.mode);
    UsePort(proxy.port());
    const std::string out = dir_.path() + "/doubt-" + std::to_string(++run) + ".csv";
    RunResult r = Issue({"--count", "5000", "--valid-until", kFuture, "--batch-size", "2000", "--out", out});
    EXPECT_TRUE(proxy.Hit());
    EXPECT_EQ(r.status, 1) << r.err;
    const int listedCount = 2000 * (c.nth - 1);
    std::vector<std::string> listed;
    if (listedCount == 0) {
      // Nothing listed: no file, and none is spoken of.
      EXPECT_FALSE(std::filesystem::exists(out));
      EXPECT_EQ(FilesStartingWith(dir_.path(), ".doubt-" + std::to_string(run)).size(), 0u);
      EXPECT_NE(r.err.find("0 of 5000 codes were stored before the run stopped\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(out), std::string::npos) << r.err;
    } else {
      listed = CSVLines(ReadFile(out));
      EXPECT_EQ(listed.size(), static_cast<size_t>(listedCount));
      EXPECT_NE(r.err.find("2000 of 5000 codes were stored before the run stopped (all listed in " + out + ")"),
                std::string::npos)
          << r.err;
    }
    const std::string key = KeyQuery(r.err, "the 2000 codes of the batch being committed may or may not be stored");
    ASSERT_NE(key, "") << r.err;
    EXPECT_EQ(StoredPairs(key).size(), committed ? 2000u : 0u) << key;
    ExpectListedOrKeyed(listed, key);
  }
}

TEST_F(ConfigCDKTest, InterruptStopsAfterTheBatchUnderWayWhichIsListed) {
  Migrate();
  testsupport::Child tool(
      Spec("config-cdk", {"issue", "--count", "1000000", "--valid-until", kFuture, "--batch-size", "5000"}));
  ASSERT_TRUE(tool.WaitForLines(5000, 60s)) << "no codes came";
  kill(tool.pid(), SIGINT);
  RunResult r = tool.Wait();
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("stopped by signal 2 (Interrupt) before all codes were stored"), std::string::npos) << r.err;
  const std::vector<std::string> listed = testsupport::Lines(r.out);
  EXPECT_EQ(listed.size() % 5000, 0u) << "batches are listed whole";
  EXPECT_EQ(StoredCodes(), listed);
}

// A second Ctrl-C ends the run at once, whatever it waits for, with an exact account; and the
// wait itself is bounded.
TEST_F(ConfigCDKTest, SecondInterruptEndsTheRunAtOnceWithItsAccount) {
  Migrate();
  {
    SCOPED_TRACE("table locked by another session");
    TableLock lock(scratch_->Connect());
    RunSpec spec = Spec("config-cdk", {"issue", "--count", "3000", "--valid-until", kFuture});
    spec.timeout = 30s;
    testsupport::Child tool(spec);
    ASSERT_TRUE(WaitForLockedCopy()) << "the tool never waited for the lock";
    // Both of its connections wait with keepalives that give up on a silent server soon, not
    // after the system's two hours. A socket shows its keepalive timer once the statement it
    // sent is acknowledged (a retransmission timer runs until then): look again for a while.
    std::vector<double> timers = KeepaliveTimers(tool.pid());
    for (int i = 0; i < 50 && timers.size() < 2; ++i) {
      std::this_thread::sleep_for(100ms);
      timers = KeepaliveTimers(tool.pid());
    }
    EXPECT_EQ(timers.size(), 2u);
    for (double t : timers) EXPECT_LE(t, 10.0);
    RunResult r = InterruptTwice(tool);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("stopping after the batch under way; a second signal stops at once"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("stopped at once by a second signal 2 (Interrupt)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("0 of 3000 codes were stored before the run stopped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the batch under way (3000 codes) was not committed: it is not stored"), std::string::npos)
        << r.err;
    lock.Release();
    EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk"), "0");
  }
  {
    SCOPED_TRACE("--out, table locked before the first batch: the list holds no code and is removed");
    TableLock lock(scratch_->Connect());
    const std::string out = dir_.path() + "/none.csv";
    RunSpec spec = Spec("config-cdk", {"issue", "--count", "3000", "--valid-until", kFuture, "--out", out});
    spec.timeout = 30s;
    testsupport::Child tool(spec);
    ASSERT_TRUE(WaitForLockedCopy()) << "the tool never waited for the lock";
    const std::vector<std::string> made = FilesStartingWith(dir_.path(), ".none.csv.");
    ASSERT_EQ(made.size(), 1u) << "the list is written under a temporary name";
    RunResult r = InterruptTwice(tool);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("config-cdk: issue stopped at once by a second signal 2 (Interrupt)\n"
                         "config-cdk: removed " + made[0] + ", which listed no code\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(FilesStartingWith(dir_.path(), ".none.csv."), std::vector<std::string>{}) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  {
    SCOPED_TRACE("network frozen during the second batch's commit");
    cdktest::CommitProxy proxy(scratch_->fields().at("host"), std::stoi(scratch_->fields().at("port")), 2,
                               cdktest::CommitProxy::Mode::kHold);
    UsePort(proxy.port());
    const std::string out = dir_.path() + "/frozen.csv";
    RunSpec spec = Spec("config-cdk", {"issue", "--count", "5000", "--valid-until", kFuture, "--batch-size", "2000",
                                       "--out", out});
    spec.timeout = 30s;
    testsupport::Child tool(spec);
    for (int i = 0; i < 300 && !proxy.Hit(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(proxy.Hit());
    std::this_thread::sleep_for(300ms);  // the server commits what it got
    RunResult r = InterruptTwice(tool);
    EXPECT_EQ(r.status, 130) << r.err;
    // The list stays under its temporary name; it holds the first batch.
    const std::vector<std::string> temps = FilesStartingWith(dir_.path(), ".frozen.csv.");
    ASSERT_EQ(temps.size(), 1u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    const std::vector<std::string> listed = CSVLines(ReadFile(temps[0]));
    EXPECT_EQ(listed.size(), 2000u);
    EXPECT_NE(r.err.find("2000 of 5000 codes were stored before the run stopped (all listed in " + temps[0] +
                         " (left under its temporary name))"),
              std::string::npos)
        << r.err;
    const std::string key = KeyQuery(r.err, "the 2000 codes of the batch being committed may or may not be stored");
    ASSERT_NE(key, "") << r.err;
    EXPECT_EQ(StoredPairs(key).size(), 2000u) << "the server had the COMMIT: " << key;
    ExpectListedOrKeyed(listed, key);
  }
}

// Ctrl-C while start-up waits for a server that never answers: the first is taken (the run
// would stop before its first batch), the second ends the process at once; nothing is stored.
TEST_F(ConfigCDKTest, InterruptsDuringStartUpEndItWithNothingStored) {
  Migrate();
  // A server that takes connections and never says a word.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 16), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UsePort(ntohs(addr.sin_port));
  RunSpec spec = Spec("config-cdk", {"issue", "--count", "3000", "--valid-until", kFuture});
  spec.timeout = 30s;
  testsupport::Child tool(spec);
  std::this_thread::sleep_for(1s);  // well into the wait for the server
  RunResult r = InterruptTwice(tool);
  close(silent);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("config-cdk: stopping before the first batch; a second signal stops at once"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk"), "0");
}

// The disk fills while the list is written: it is cut back to the last whole batch, the
// stored batch that could not be listed is named by its key, and the rest is not stored.
TEST_F(ConfigCDKTest, FullDiskListsWholeBatchesAndNamesTheBatchNotListed) {
  Migrate();
  struct Case {
    const char* name;
    bool csv;  // --out FILE, or standard output redirected to a file
  };
  for (const Case& c : {Case{"--out", true}, Case{"standard output", false}}) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto disk = SmallDisk::Mount("64k", &why);
    if (!disk) GTEST_SKIP() << why;
    ASSERT_FALSE(db_->Exec({"TRUNCATE config_gift_cdk"}));
    const std::string list = disk->path() + "/codes." + (c.csv ? "csv" : "txt");
    const std::string args = "issue --count 8000 --batch-size 1000 --valid-until " + kFuture;
    RunResult r = Run(Shell(c.csv ? "exec \"$CDK\" " + args + " --out " + list
                                  : "exec \"$CDK\" " + args + " > " + list));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    const std::string text = ReadFile(list);
    ASSERT_FALSE(text.empty()) << r.err;
    EXPECT_EQ(text.back(), '\n') << "the list ends in part of a line";
    const std::vector<std::string> listed = c.csv ? CSVLines(text) : testsupport::Lines(text);
    EXPECT_GT(listed.size(), 0u);
    EXPECT_EQ(listed.size() % 1000, 0u) << "the list ends in part of a batch";
    for (const std::string& l : listed) EXPECT_TRUE(IsCode(l.substr(0, 16))) << l;
    const std::string key = KeyQuery(r.err, "the 1000 codes of the batch stored last are not listed");
    ASSERT_NE(key, "") << r.err;
    EXPECT_EQ(StoredPairs(key).size(), 1000u) << key;
    ExpectListedOrKeyed(listed, key);
    EXPECT_NE(r.err.find(std::to_string(listed.size() + 1000) + " of 8000 codes were stored before the run stopped (" +
                         std::to_string(listed.size()) + " of them listed"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(ConfigCDKTest, ClosedPipeNamesTheBatchNotListed) {
  Migrate();
  RunResult r = Run(Shell("set -o pipefail; \"$CDK\" issue --count 20000 --batch-size 1000 --valid-until " + kFuture +
                          " | head -1 > /dev/null"));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("write standard output: Broken pipe"), std::string::npos) << r.err;
  const std::string key = KeyQuery(r.err, "the 1000 codes of the batch stored last are not listed");
  ASSERT_NE(key, "") << r.err;
  EXPECT_EQ(StoredPairs(key).size(), 1000u) << key;
  // The batches before it went to the reader whole; the rest of the run stored nothing.
  const int64_t stored = std::stoll(Value("SELECT count(*) FROM config_gift_cdk"));
  EXPECT_EQ(stored % 1000, 0);
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk WHERE id > (SELECT max(id) FROM (" +
                  key.substr(0, key.size() - 1) + ") AS k)"),
            "0");
  EXPECT_NE(r.err.find(std::to_string(stored) + " of 20000 codes were stored before the run stopped"), std::string::npos)
      << r.err;
}

TEST_F(ConfigCDKTest, FailingSyncLeavesTheListUnderItsTemporaryName) {
  Migrate();
  RunSpec spec = Spec("config-cdk", {"issue", "--count", "3000", "--valid-until", kFuture, "--out",
                                     dir_.path() + "/synced.csv"});
  spec.env["LD_PRELOAD"] = testsupport::TestBinPath("libcdk_fail_fsync.so");
  RunResult r = Run(spec);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Input/output error; the list stays under its temporary name"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/synced.csv"));
  const std::vector<std::string> temps = FilesStartingWith(dir_.path(), ".synced.csv.");
  ASSERT_EQ(temps.size(), 1u) << r.err;
  EXPECT_NE(r.err.find("all 3000 codes were stored (all listed in " + temps[0] + " (left under its temporary name))"),
            std::string::npos)
      << r.err;
  const std::vector<std::string> listed = CSVLines(ReadFile(temps[0]));
  EXPECT_EQ(listed.size(), 3000u);
  ExpectListedOrKeyed(listed, "");
}

TEST_F(ConfigCDKTest, FileMadeAtTheTargetDuringTheRunIsNotReplaced) {
  Migrate();
  const std::string out = dir_.path() + "/race.csv";
  TableLock lock(scratch_->Connect());
  testsupport::Child tool(Spec("config-cdk", {"issue", "--count", "3000", "--valid-until", kFuture, "--out", out}));
  ASSERT_TRUE(WaitForLockedCopy());
  dir_.Write("race.csv", "someone else's\n");
  lock.Release();
  RunResult r = tool.Wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(ReadFile(out), "someone else's\n");
  const std::vector<std::string> temps = FilesStartingWith(dir_.path(), ".race.csv.");
  ASSERT_EQ(temps.size(), 1u) << r.err;
  EXPECT_NE(r.err.find("rename " + temps[0] + " to " + out + ": File exists; the list stays under its temporary name"),
            std::string::npos)
      << r.err;
  ExpectListedOrKeyed(CSVLines(ReadFile(temps[0])), "");
}

TEST_F(ConfigCDKTest, FailingRandomSourceStopsTheRunWithWhatIsStoredListed) {
  Migrate();
  // Enough bytes for two batches of 1000 codes (about 18 bytes a code) and part of a third.
  RunSpec spec = Spec("config-cdk-scripted",
                      {"issue", "--count", "5000", "--valid-until", kFuture, "--batch-size", "1000"}, 3);
  spec.env[cdktest::kFailAfterVariable] = "45000";
  RunResult r = Run(spec);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the secure random source failed"), std::string::npos) << r.err;
  const std::vector<std::string> listed = testsupport::Lines(r.out);
  EXPECT_EQ(listed.size(), 2000u);
  for (const std::string& code : listed) {
    EXPECT_TRUE(IsCode(code)) << code;
    EXPECT_NE(code.find_first_not_of("0123456789"), std::string::npos) << "a code of digits only: " << code;
  }
  EXPECT_NE(r.err.find("2000 of 5000 codes were stored before the run stopped (all listed on standard output)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(StoredCodes(), listed);
}

TEST_F(ConfigCDKTest, ClosedStandardOutputIsNeededOnlyForTheList) {
  Migrate();
  RunResult toFile = Run(Shell("exec \"$CDK\" issue --count 10 --valid-until " + kFuture + " --out closed.csv >&-"));
  EXPECT_EQ(toFile.status, 0) << toFile.err;
  EXPECT_EQ(CSVLines(ReadFile(dir_.path() + "/closed.csv")).size(), 10u);
  RunResult toStdout = Run(Shell("exec \"$CDK\" issue --count 10 --valid-until " + kFuture + " >&-"));
  EXPECT_EQ(toStdout.status, 2) << toStdout.err;
  EXPECT_NE(toStdout.err.find("standard output is closed; give --out FILE.csv"), std::string::npos) << toStdout.err;
  EXPECT_EQ(Value("SELECT count(*) FROM config_gift_cdk"), "10");
}

// The lines a terminal shows for `output`: carriage return, erase to the end of the line (ESC
// [ K) and line feed as a terminal applies them; other escapes are dropped.
std::vector<std::string> TerminalLines(const std::string& output) {
  std::vector<std::string> lines;
  std::string line;
  size_t column = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.push_back(line);
      line.clear();
      column = 0;
    } else if (c == '\033' && i + 1 < output.size() && output[i + 1] == '[') {
      size_t end = i + 2;
      while (end < output.size() && !std::isalpha(static_cast<unsigned char>(output[end]))) ++end;
      if (end < output.size() && output[end] == 'K') line.resize(column);
      i = end;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line += c;
      }
      ++column;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// On a terminal, the progress bar is cleared before codes and log lines and drawn again
// after: no code or log line is glued to it.
TEST_F(ConfigCDKTest, ProgressBarOnATerminalLeavesCodesAndLogLinesWhole) {
  Migrate();
  // A code of the third batch is stored already: its COPY fails, and the failure is logged
  // while the bar shows.
  const std::string taken = cdktest::ScriptedCodes(13, 25'000).back();
  Store({taken});
  RunSpec spec = Spec("config-cdk-scripted",
                      {"issue", "--count", "60000", "--batch-size", "10000", "--valid-until", kFuture}, 13);
  spec.env["NO_COLOR"] = "1";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& [name, value] : spec.env) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.rfind(prefix, 0) == 0; });
    if (value) env.push_back(prefix + *value);
  }
  std::vector<char*> envp, argv{spec.program.data()};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : spec.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(spec.workdir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  std::string output;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has gone
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output.substr(output.size() - 2000);
  EXPECT_NE(output.find("[####"), std::string::npos) << "the bar never showed";
  std::vector<std::string> codes;
  bool logged = false;
  for (const std::string& line : TerminalLines(output)) {
    if (IsCode(line)) {
      codes.push_back(line);
      continue;
    }
    EXPECT_EQ(line.find("codes") != std::string::npos && line.find("%") != std::string::npos &&
                  line.find('[') == 0,
              false)
        << "a bar left on a line: " << line;
    if (line.find("[WARN]") != std::string::npos) {
      logged = true;
      EXPECT_EQ(line.rfind("20", 0), 0u) << "a log line not at the start of its line: " << line;
    }
    EXPECT_FALSE(line.find("#") != std::string::npos && line.find("config-cdk") != std::string::npos) << line;
  }
  EXPECT_TRUE(logged) << "no log line while the bar showed";
  std::vector<std::string> issued = StoredCodes();
  std::erase(issued, taken);
  EXPECT_EQ(codes, issued) << "a code glued to the bar or missing";
}

// The server stops while the tool issues into a file: whatever the file lists is stored, and
// nothing else unless the tool names a batch in doubt.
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
  issue.args = {"issue", "--count", "1000000", "--valid-until", kFuture, "--batch-size", "5000", "--out", out};
  auto watcher = orm::DB::Open(pg->ConnInfo(), {});
  ASSERT_TRUE(watcher.ok()) << watcher.error().Message();
  testsupport::Child tool(issue);
  bool storing = false;
  for (int i = 0; i < 600 && !storing; ++i) {
    tool.WaitForLines(SIZE_MAX, 100ms);
    auto n = (*watcher)->Rows({"SELECT count(*) >= 10000 FROM config_gift_cdk"});
    storing = n.ok() && n->front()[0] == "t";
  }
  ASSERT_TRUE(storing) << "no codes came";
  pg->Kill();
  RunResult r = tool.Wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the connection to the database broke"), std::string::npos) << r.err;
  const std::vector<std::string> lines = CSVLines(ReadFile(out));
  ASSERT_FALSE(lines.empty()) << "no file " << out << "\n" << r.err;
  EXPECT_NE(r.err.find(std::to_string(lines.size()) + " of 1000000 codes were stored before the run stopped (all "
                       "listed in " + out + ")"),
            std::string::npos)
      << r.err;

  ASSERT_TRUE(pg->Start().ok()) << pg->Log();
  auto db = orm::DB::Open(pg->ConnInfo(), {});
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto rows = (*db)->Rows({"SELECT cdk_code || ',' || id FROM config_gift_cdk"});
  ASSERT_TRUE(rows.ok());
  std::set<std::string> rest;
  for (const orm::Row& row : *rows) rest.insert(*row[0]);
  for (const std::string& l : lines) EXPECT_EQ(rest.erase(l), 1u) << "listed, not stored: " << l;
  const std::string key = KeyQuery(r.err, "may or may not be stored");
  std::set<std::string> keyed;
  if (!key.empty()) {
    auto inDoubt = (*db)->Rows({key});
    ASSERT_TRUE(inDoubt.ok()) << key;
    for (const orm::Row& row : *inDoubt) keyed.insert(*row[1] + "," + *row[0]);
  }
  EXPECT_EQ(rest, keyed) << "rows stored that were neither listed nor named by a key";
}

}  // namespace
