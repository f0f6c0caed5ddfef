// Issuing CDK codes on the throwaway server (KWIL_TEST_PG_DSN): config-cdk storing 1,000,000
// codes into an empty config_gift_cdk and into one already holding 1,000,000, beside psql's
// COPY of 1,000,000 prepared rows (the same columns) into the same table with the same
// indexes. The tool runs as its own process, its codes to /dev/null; max_rss_mb is its
// resident memory at the peak, which the batch size bounds, not the count (compare the
// 100,000-code run). Each iteration starts from a truncated table (filled again, then
// vacuumed and analysed, outside the timing).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/kwil/kwil.h"
#include "common/kwil/persistence.h"
#include "modules/config/model/reward.h"
#include "modules/config/service/cdk.h"
#include "platform/orm/timestamp.h"
#include "tests/support/scratch_db.h"
#include "tests/support/subprocess.h"

extern char** environ;

namespace {

constexpr int64_t kMillion = 1'000'000;

// One database with a migrated config_gift_cdk, files of prepared rows and the tool's
// configuration, shared by every benchmark.
struct Fixture {
  std::optional<testsupport::ScratchDatabase> scratch;
  std::shared_ptr<orm::DB> db;
  testsupport::TempDir dir;
  std::string rows;     // 1,000,000 rows to COPY, as the tool sends them
  std::string prefill;  // 1,000,000 other rows, for the filled table

  static Fixture* Get() {
    static Fixture* f = [] {
      auto* f = new Fixture();
      if (!f->Init()) f->db.reset();
      return f;
    }();
    return f->db ? f : nullptr;
  }

  bool Init() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    scratch = testsupport::ScratchDatabase::Create();
    if (!scratch) return false;
    db = scratch->Connect();
    auto cfg = std::make_shared<kwilconfig::sConfig>();
    cfg->AutoMigrate = true;
    kwil::Config = cfg;
    kwil::GormDBS["default"] = db;
    if (base::Error err = kwil::CreateTable(model::CDKConfig())) {
      std::fprintf(stderr, "migrate: %s\n", err.Message().c_str());
      return false;
    }
    kwil::FinishMigrations();
    const auto& f = scratch->fields();
    dir.Write("config.yaml", "database:\n  default:\n    type: pgsql\n    host: " + f.at("host") + "\n    port: " +
                                 f.at("port") + "\n    user: " + f.at("user") + "\n    pass: \"" + f.at("password") +
                                 "\"\n    name: " + f.at("dbname") + "\n");
    rows = WriteRows("rows.tsv");
    prefill = WriteRows("prefill.tsv");
    return true;
  }

  std::string WriteRows(const std::string& name) {
    const std::string now = orm::FormatSQLTimestamp(std::chrono::system_clock::now(), true);
    const std::string tail = "\t2099-12-30 16:00:00+00\t" + now + "\t" + now + "\n";
    std::string text;
    text.reserve(kMillion * (16 + tail.size()));
    for (int64_t i = 0; i < kMillion; ++i) text += service::Generate16CharSecure() + tail;
    return dir.Write(name, text);
  }

  // Empties the table, fills it with the prefill rows when asked, and leaves it vacuumed.
  bool Reset(bool filled) {
    if (db->Exec({"TRUNCATE config_gift_cdk RESTART IDENTITY"})) return false;
    if (filled && !Copy(prefill)) return false;
    return !db->Exec({"VACUUM ANALYZE config_gift_cdk"});
  }

  // psql's COPY of the file `path`.
  bool Copy(const std::string& path) {
    const std::string cmd = "psql -q -X -v ON_ERROR_STOP=1 '" + scratch->ConnInfo() +
                            "' -c '\\copy config_gift_cdk (cdk_code, valid_end_time, \"createTime\", \"updateTime\") "
                            "FROM '" + path + "''";
    return std::system(cmd.c_str()) == 0;
  }
};

// Runs config-cdk issue with `count` in the fixture's folder, its codes to /dev/null; returns
// its peak resident memory in MiB, or -1 when it failed.
double RunTool(const Fixture& f, int64_t count, bool out) {
  std::vector<std::string> args = {testsupport::BinPath("config-cdk"), "issue", "--count", std::to_string(count),
                                    "--valid-until", "2099-12-31", "--kwil.log.debug=false"};
  const std::string csv = f.dir.path() + "/codes.csv";
  std::remove(csv.c_str());
  if (out) args.insert(args.end(), {"--out", csv});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (f.dir.path() + "/stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, f.dir.path().c_str());
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  // The peak since exec, read while the tool runs (the wait status's figure would also count
  // this process's own memory, which the child shares until exec).
  double peakMiB = 0;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    std::ifstream proc("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(proc, line);) {
      if (line.rfind("VmHWM:", 0) == 0) peakMiB = std::max(peakMiB, std::stod(line.substr(6)) / 1024.0);
    }
    usleep(20'000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream err(f.dir.path() + "/stderr.txt");
    std::fprintf(stderr, "config-cdk failed:\n%s\n", std::string(std::istreambuf_iterator<char>(err), {}).c_str());
    return -1;
  }
  return peakMiB;
}

// range(0): 0 empty table, 1 one holding 1,000,000; range(1): the count; range(2): --out.
void BM_ConfigCDK(benchmark::State& state) {
  Fixture* f = Fixture::Get();
  if (f == nullptr) return state.SkipWithError("KWIL_TEST_PG_DSN not set, or the set-up failed");
  double rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!f->Reset(state.range(0) == 1)) return state.SkipWithError("reset failed");
    state.ResumeTiming();
    rss = RunTool(*f, state.range(1), state.range(2) == 1);
    if (rss < 0) return state.SkipWithError("config-cdk failed");
  }
  state.counters["max_rss_mb"] = rss;
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_PsqlCopy(benchmark::State& state) {
  Fixture* f = Fixture::Get();
  if (f == nullptr) return state.SkipWithError("KWIL_TEST_PG_DSN not set, or the set-up failed");
  for (auto _ : state) {
    state.PauseTiming();
    if (!f->Reset(state.range(0) == 1)) return state.SkipWithError("reset failed");
    state.ResumeTiming();
    if (!f->Copy(f->rows)) return state.SkipWithError("psql failed");
  }
  state.SetItemsProcessed(state.iterations() * kMillion);
}
// Each case of the tool right after its COPY, so that both see the same load on the machine.
void ToolCase(int64_t filled, int64_t count, int64_t out) {
  benchmark::RegisterBenchmark("BM_ConfigCDK", BM_ConfigCDK)
      ->ArgNames({"filled", "count", "out"})
      ->Args({filled, count, out})
      ->Iterations(3)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
}
void CopyCase(int64_t filled) {
  benchmark::RegisterBenchmark("BM_PsqlCopy", BM_PsqlCopy)->ArgName("filled")->Arg(filled)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
}
const bool kRegistered = [] {
  CopyCase(0);
  ToolCase(0, kMillion, 0);
  CopyCase(1);
  ToolCase(1, kMillion, 0);
  ToolCase(0, kMillion, 1);
  ToolCase(0, 100'000, 0);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
