// Issuing CDK codes on the throwaway server (KWIL_TEST_PG_DSN): config-cdk storing 1,000,000
// codes into an empty config_gift_cdk and into one already holding 1,000,000, side by side
// with psql's COPY of 1,000,000 prepared rows (the same columns but the id, which the column's
// default gives) into the same table with the same indexes.
//
// Each iteration runs both, each from a table emptied (and filled again) outside the timing,
// the one first in one iteration and the other first in the next, so that both see the same
// load on the machine; the counters give the two times summed over the iterations and their
// ratio (tool_vs_copy). With load:2, two processes spin on the CPU for the whole iteration, as
// compilers beside the server would. The tool runs as its own process, its codes to /dev/null
// (or, with out:1, to a file); max_rss_mb is its resident memory at the peak, which the batch
// size bounds, not the count (compare the 100,000-code run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
using Clock = std::chrono::steady_clock;

// One database with a migrated config_gift_cdk, files of prepared rows and the tool's
// configuration, shared by every benchmark.
struct Fixture {
  std::optional<testsupport::ScratchDatabase> scratch;
  std::shared_ptr<orm::DB> db;
  testsupport::TempDir dir;
  std::string rows;     // 1,000,000 rows to COPY, as the tool sends them
  std::string prefill;  // 1,000,000 other rows, for the filled table

  static Fixture*& Instance() {
    static Fixture* f = nullptr;
    return f;
  }
  static Fixture* Get() {
    Fixture*& f = Instance();
    if (f == nullptr) {
      f = new Fixture();
      if (!f->Init()) f->db.reset();
    }
    return f->db ? f : nullptr;
  }
  // Drops the scratch database (and the files) once the benchmarks are done.
  static void Release() {
    kwil::GormDBS.clear();
    delete Instance();
    Instance() = nullptr;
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
    return !db->Exec({"VACUUM ANALYZE config_gift_cdk"}) && !db->Exec({"CHECKPOINT"});
  }

  // psql's COPY of the file `path`.
  bool Copy(const std::string& path) const {
    const std::string cmd = "psql -q -X -v ON_ERROR_STOP=1 '" + scratch->ConnInfo() +
                            "' -c '\\copy config_gift_cdk (cdk_code, valid_end_time, \"createTime\", \"updateTime\") "
                            "FROM '" + path + "''";
    return std::system(cmd.c_str()) == 0;
  }
};

// Runs config-cdk issue with `count` in the fixture's folder, its codes to /dev/null or, with
// `out`, to a file; returns its peak resident memory in MiB, or -1 when it failed.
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

// `n` processes spinning on the CPU until the object goes.
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (uint64_t x = 0;; ++x) benchmark::DoNotOptimize(x);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// range(0): 0 empty table, 1 one holding 1,000,000; range(1): spinning processes beside.
// The iteration's time is the tool's; the counters hold both sides.
void BM_ToolBesideCopy(benchmark::State& state) {
  Fixture* f = Fixture::Get();
  if (f == nullptr) return state.SkipWithError("KWIL_TEST_PG_DSN not set, or the set-up failed");
  const bool filled = state.range(0) == 1;
  double copySeconds = 0, toolSeconds = 0, rss = 0;
  int64_t round = 0;
  for (auto _ : state) {
    Load load(static_cast<int>(state.range(1)));
    double tool = 0;
    for (int side = 0; side < 2; ++side) {
      const bool toolNow = (side + round) % 2 == 1;
      if (!f->Reset(filled)) return state.SkipWithError("reset failed");
      const auto start = Clock::now();
      if (toolNow) {
        rss = RunTool(*f, kMillion, false);
        if (rss < 0) return state.SkipWithError("config-cdk failed");
        tool = Seconds(Clock::now() - start);
        toolSeconds += tool;
      } else {
        if (!f->Copy(f->rows)) return state.SkipWithError("psql failed");
        copySeconds += Seconds(Clock::now() - start);
      }
    }
    state.SetIterationTime(tool);
    ++round;
  }
  state.counters["copy_s"] = copySeconds;
  state.counters["tool_s"] = toolSeconds;
  state.counters["tool_vs_copy"] = toolSeconds / copySeconds;
  state.counters["max_rss_mb"] = rss;
  state.SetItemsProcessed(state.iterations() * kMillion);
}

// The tool alone: range(0) the count, range(1) 1 to list into a file.
void BM_ConfigCDK(benchmark::State& state) {
  Fixture* f = Fixture::Get();
  if (f == nullptr) return state.SkipWithError("KWIL_TEST_PG_DSN not set, or the set-up failed");
  double rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!f->Reset(false)) return state.SkipWithError("reset failed");
    state.ResumeTiming();
    rss = RunTool(*f, state.range(0), state.range(1) == 1);
    if (rss < 0) return state.SkipWithError("config-cdk failed");
  }
  state.counters["max_rss_mb"] = rss;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ToolBesideCopy)
    ->ArgNames({"filled", "load"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();
BENCHMARK(BM_ConfigCDK)
    ->ArgNames({"count", "out"})
    ->Args({kMillion, 1})
    ->Args({100'000, 0})
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Fixture::Release();
}
