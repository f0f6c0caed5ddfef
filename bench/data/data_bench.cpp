// config-data on the throwaway server (KWIL_TEST_PG_DSN), beside PostgreSQL's own tools in
// the same run, on config_gift_cdk:
//   export of 1,000,000 rows        beside psql's \copy (SELECT ... ORDER BY id) TO a CSV file
//   import of 1,000,000 new rows    beside psql's \copy ... FROM of the same rows prepared; the
//                                   import is one release, with each new row's history
//   plan of an unchanged table      beside the export of it
// and the tool's peak resident memory (max_rss_mb) for 100,000 and 1,000,000 rows of each; and,
// on config_boss, the engine's export of 1,000 rows to memory (in this process) beside psql's
// \copy of the same rows to a file.
// Each case runs right after its baseline, so both see the same load on the machine; the table
// is filled or emptied (then vacuumed and analysed) outside the timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "modules/config/data/export.h"
#include "modules/config/data/tables.h"
#include "modules/config/service/cdk.h"
#include "tests/support/scratch_db.h"
#include "tests/support/subprocess.h"

namespace {

constexpr int64_t kMillion = 1'000'000;
constexpr int64_t kTenth = 100'000;
const char* kColumns =
    "id, \"createTime\", \"updateTime\", deleted_at, cdk_code, type, exchange_remain_count, item_reward_ids, "
    "elf_reward_ids, title_reward_ids, bind_user_id, valid_end_time, remark";

struct Fixture {
  std::optional<testsupport::ScratchDatabase> scratch;
  std::shared_ptr<orm::DB> db;
  testsupport::TempDir dir;

  // The one fixture, made by the first benchmark that runs; nothing when there is no server.
  static Fixture* Get() {
    static const bool ready = [] {
      Slot() = std::make_unique<Fixture>();
      if (!Slot()->Init()) Slot().reset();
      return true;
    }();
    return ready ? Slot().get() : nullptr;
  }
  // Drops the fixture's database. Called by main once the benchmarks are done: by the time
  // static objects are destroyed, the TLS library a connection needs has been cleaned up.
  static void Drop() { Slot().reset(); }
  static std::unique_ptr<Fixture>& Slot() {
    static std::unique_ptr<Fixture> fixture;
    return fixture;
  }

  bool Init() {
    scratch = testsupport::ScratchDatabase::Create();
    if (!scratch) return false;
    db = scratch->Connect();
    dir.Write("config.yaml", scratch->ConfigYaml());
    testsupport::RunResult migrated = testsupport::Run(Spec("config-migrate", {}));
    if (migrated.status != 0) {
      std::fprintf(stderr, "config-migrate failed:\n%s\n", migrated.err.c_str());
      return false;
    }
    for (int64_t n : {kTenth, kMillion}) WriteRows(n);
    return true;
  }

  testsupport::RunSpec Spec(const std::string& program, std::vector<std::string> args) const {
    testsupport::RunSpec spec{testsupport::BinPath(program), std::move(args)};
    spec.workdir = dir.path();
    spec.env = {{"KWIL_CONFIG_FILE", std::nullopt}, {"KWIL_CONFIG_PATH", std::nullopt}, {"KWIL_LOG_DEBUG", "false"}};
    spec.timeout = std::chrono::seconds(600);
    return spec;
  }

  // The same n rows as a table file (in/N/config_gift_cdk.json) and prepared for COPY (N.tsv).
  void WriteRows(int64_t n) {
    const std::string folder = "in" + std::to_string(n);
    dir.Mkdir(folder);
    std::string json = "[\n", tsv;
    json.reserve(static_cast<size_t>(n) * 320);
    tsv.reserve(static_cast<size_t>(n) * 120);
    for (int64_t id = 1; id <= n; ++id) {
      const std::string code = service::Generate16CharSecure();
      json += "{\"id\":" + std::to_string(id) +
              ",\"createTime\":\"2026-01-02T10:00:00+08:00\",\"updateTime\":\"2026-01-02T10:00:00+08:00\","
              "\"deletedAt\":null,\"cdk_code\":\"" + code +
              "\",\"type\":0,\"exchange_remain_count\":1,\"item_reward_ids\":[1001,1002],\"elf_reward_ids\":[],"
              "\"title_reward_ids\":0,\"bind_user_id\":0,\"valid_end_time\":\"2099-12-31T00:00:00+08:00\",\"remark\":"
              "\"spring event\"}" + (id < n ? ",\n" : "\n");
      tsv += std::to_string(id) + "\t2026-01-02 02:00:00+00\t2026-01-02 02:00:00+00\t\\N\t" + code +
             "\t0\t1\t[1001,1002]\t[]\t0\t0\t2099-12-30 16:00:00+00\tspring event\n";
    }
    dir.Write(folder + "/config_gift_cdk.json", json + "]\n");
    dir.Write(std::to_string(n) + ".tsv", tsv);
  }

  int Psql(const std::string& command) const {
    const std::string cmd = "psql -q -X -v ON_ERROR_STOP=1 '" + scratch->ConnInfo() + "' -c '" + command + "' >/dev/null";
    return std::system(cmd.c_str());
  }

  // Empties the table (and the releases), or fills it with the n prepared rows; vacuumed and
  // analysed.
  bool Load(int64_t n) {
    if (db->Exec({"TRUNCATE config_gift_cdk, config_release, config_release_row RESTART IDENTITY"})) return false;
    if (n > 0 && Psql("\\copy config_gift_cdk (" + std::string(kColumns) + ") FROM '" + dir.path() + "/" +
                      std::to_string(n) + ".tsv'") != 0) {
      return false;
    }
    return !db->Exec({"VACUUM ANALYZE config_gift_cdk"}) && !db->Exec({"VACUUM ANALYZE config_release_row"});
  }

  // config_boss holds `n` rows with a script each (once).
  bool FillBosses(int64_t n) {
    if (bosses) return true;
    bosses = !db->Exec({"INSERT INTO config_boss (\"createTime\", \"updateTime\", mon_id, lv, map_id, remark, rule, "
                        "effect, prop, s_kill, script) SELECT now(), now(), g, g % 100, g % 7, 'boss ' || g, "
                        "'[300, 301]', '[1, 2]', '[3]', '[4, 5, 6]', 'function hookAction(ctx) { return ' || g || ' > 0; }' "
                        "FROM generate_series(1, " + std::to_string(n) + ") g"}) &&
             !db->Exec({"VACUUM ANALYZE config_boss"});
    return bosses;
  }
  bool bosses = false;
};

// Runs config-data with `args` in the fixture's folder; returns its peak resident memory in
// MiB, or -1 when it failed. The peak is the kernel's high-water mark of the process, read from
// /proc while it runs (the figure of the wait status would also count what this process shares
// with it until exec).
double RunTool(const Fixture& f, std::vector<std::string> args) {
  testsupport::Child tool(f.Spec("config-data", std::move(args)));
  const std::string status = "/proc/" + std::to_string(tool.pid()) + "/status";
  double peak = 0;
  for (bool running = true; running;) {
    running = false;
    std::ifstream proc(status);
    for (std::string line; std::getline(proc, line);) {
      if (line.rfind("VmHWM:", 0) != 0) continue;
      peak = std::max(peak, std::stod(line.substr(6)) / 1024.0);
      running = true;  // an exited process (a zombie) has no memory lines
    }
    tool.WaitForLines(SIZE_MAX, std::chrono::milliseconds(10));
  }
  testsupport::RunResult r = tool.Wait();
  if (r.status != 0) {
    std::fprintf(stderr, "config-data failed:\n%s\n", r.err.c_str());
    return -1;
  }
  return peak;
}

enum Case { kExport, kImport, kPlan };

// range(0): the case; range(1): rows.
void BM_ConfigData(benchmark::State& state) {
  Fixture* f = Fixture::Get();
  if (f == nullptr) return state.SkipWithError("KWIL_TEST_PG_DSN not set, or the set-up failed");
  const auto which = static_cast<Case>(state.range(0));
  const int64_t n = state.range(1);
  const std::string in = "in" + std::to_string(n);
  double rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!f->Load(which == kImport ? 0 : n)) return state.SkipWithError("loading the table failed");
    state.ResumeTiming();
    switch (which) {
      case kExport: rss = RunTool(*f, {"export", "out", "--tables", "config_gift_cdk"}); break;
      case kImport: rss = RunTool(*f, {"import", in, "--tables", "config_gift_cdk"}); break;
      case kPlan: rss = RunTool(*f, {"import", in, "--plan", "--tables", "config_gift_cdk"}); break;
    }
    if (rss < 0) return state.SkipWithError("config-data failed");
  }
  state.counters["max_rss_mb"] = rss;
  state.SetItemsProcessed(state.iterations() * n);
}

// The baselines: range(0) kExport: psql's \copy TO a CSV file of a full table; kImport: psql's
// \copy FROM of the prepared rows into the empty table.
void BM_Psql(benchmark::State& state) {
  Fixture* f = Fixture::Get();
  if (f == nullptr) return state.SkipWithError("KWIL_TEST_PG_DSN not set, or the set-up failed");
  const auto which = static_cast<Case>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    if (!f->Load(which == kImport ? 0 : kMillion)) return state.SkipWithError("loading the table failed");
    state.ResumeTiming();
    const std::string command =
        which == kImport
            ? "\\copy config_gift_cdk (" + std::string(kColumns) + ") FROM '" + f->dir.path() + "/1000000.tsv'"
            : "\\copy (SELECT " + std::string(kColumns) + " FROM config_gift_cdk ORDER BY id) TO '" + f->dir.path() +
                  "/out.csv' CSV";
    if (f->Psql(command) != 0) return state.SkipWithError("psql failed");
  }
  state.SetItemsProcessed(state.iterations() * kMillion);
}

constexpr int64_t kBosses = 1000;

// range(0): 0 the engine's export of config_boss to memory, in this process on an open
// connection (as a server keeps one); 1 psql's \copy of the same rows to a CSV file.
void BM_BossExport(benchmark::State& state) {
  Fixture* f = Fixture::Get();
  if (f == nullptr) return state.SkipWithError("KWIL_TEST_PG_DSN not set, or the set-up failed");
  if (!f->FillBosses(kBosses)) return state.SkipWithError("filling config_boss failed");
  static const auto tables = [] {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    return configdata::AllTables(std::chrono::system_clock::now());
  }();
  if (!tables.ok()) return state.SkipWithError(tables.error().Message().c_str());
  const configdata::TableSpec* boss = nullptr;
  for (const configdata::TableSpec& t : *tables) {
    if (t.table == "config_boss") boss = &t;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    if (state.range(0) == 1) {
      std::string columns;
      for (const configdata::ColumnSpec& c : boss->columns) columns += (columns.empty() ? "" : ", ") + ("\"" + c.column + "\"");
      if (f->Psql("\\copy (SELECT " + columns + " FROM config_boss ORDER BY id) TO '" + f->dir.path() + "/boss.csv' CSV") != 0) {
        return state.SkipWithError("psql failed");
      }
      continue;
    }
    base::Error err = f->db->Transact([&](orm::Tx& tx) -> base::Error {
      if (base::Error e = configdata::BeginSnapshot(tx, "bench snapshot")) return e;
      auto form = configdata::ExportTable(tx, *boss);
      if (!form.ok()) return form.error();
      bytes = form->size();
      return {};
    });
    if (err) return state.SkipWithError(err.Message().c_str());
  }
  if (state.range(0) == 0) state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * kBosses);
}

void Register(const char* name, void (*fn)(benchmark::State&), int64_t which, int64_t rows, int iterations) {
  benchmark::RegisterBenchmark(name, fn)
      ->ArgNames({"case", "rows"})
      ->Args({which, rows})
      ->Iterations(iterations)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
}

const bool kRegistered = [] {
  // case 0: export, 1: import, 2: plan. Each tool case right after its baseline.
  Register("BM_Psql", BM_Psql, kExport, kMillion, 3);
  Register("BM_ConfigData", BM_ConfigData, kExport, kMillion, 3);
  Register("BM_ConfigData", BM_ConfigData, kPlan, kMillion, 3);
  Register("BM_Psql", BM_Psql, kImport, kMillion, 3);
  Register("BM_ConfigData", BM_ConfigData, kImport, kMillion, 3);
  for (Case c : {kExport, kImport, kPlan}) Register("BM_ConfigData", BM_ConfigData, c, kTenth, 1);
  // config_boss: psql (psql:1), then the engine to memory (psql:0).
  for (int64_t which : {1, 0}) {
    benchmark::RegisterBenchmark("BM_BossExport", BM_BossExport)
        ->ArgNames({"psql"})
        ->Arg(which)
        ->Iterations(50)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Fixture::Drop();
  return 0;
}
