// Migrating the configuration service's tables on the throwaway server (KWIL_TEST_PG_DSN):
// the first migration of an empty database and a re-run against an up-to-date one, through
// the real registrations, each as time and round trips (messages sent to the server, from
// the handle's own count). Beside them, PostgreSQL running the same DDL as one psql script,
// psql's own start and connection alone, and the script sent as one query over an open
// connection. Each first-run iteration gets a fresh database (created outside the timing).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "common/kwil/kwil.h"
#include "common/kwil/persistence.h"
#include "modules/config/model/registrations.h"
#include "modules/dict/model/registrations.h"
#include "tests/support/scratch_db.h"

namespace {

void Setup() {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  auto cfg = std::make_shared<kwilconfig::sConfig>();
  cfg->AutoMigrate = true;
  kwil::Config = cfg;
}

// Runs every registration against `db`, ending the run; returns the statements a plan lists.
std::vector<std::string> RegisterAll(const std::shared_ptr<orm::DB>& db, bool planOnly = false) {
  kwil::GormDBS.clear();
  kwil::GormDBS["default"] = db;
  std::vector<std::string> statements;
  kwil::MigrationOptions options{.report = [&](const std::string&, const orm::TableOutcome& o) {
    if (o.state == orm::TableOutcome::State::kFailed) std::fprintf(stderr, "%s\n", o.error.Message().c_str());
    for (const orm::Statement& s : o.statements) statements.push_back(s.sql);
  }};
  options.run.planOnly = planOnly;
  kwil::SetMigrationOptions(options);
  startup::Run(model::TableRegistrations());
  startup::Run(dict::TableRegistrations());
  kwil::FinishMigrations();
  return statements;
}

std::optional<testsupport::ScratchDatabase> Fresh(benchmark::State& state) {
  auto db = testsupport::ScratchDatabase::Create();
  if (!db) state.SkipWithError("KWIL_TEST_PG_DSN not set");
  return db;
}

void BM_FirstMigration(benchmark::State& state) {
  Setup();
  uint64_t trips = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto scratch = Fresh(state);
    if (!scratch) return;
    auto db = scratch->Connect();
    uint64_t before = db->RoundTrips();
    state.ResumeTiming();
    RegisterAll(db);
    state.PauseTiming();
    trips = db->RoundTrips() - before;
    db.reset();
    kwil::GormDBS.clear();
    scratch.reset();
    state.ResumeTiming();
  }
  state.counters["round_trips"] = static_cast<double>(trips);
}
BENCHMARK(BM_FirstMigration)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Rerun(benchmark::State& state) {
  Setup();
  auto scratch = Fresh(state);
  if (!scratch) return;
  auto db = scratch->Connect();
  RegisterAll(db);
  uint64_t trips = 0;
  for (auto _ : state) {
    uint64_t before = db->RoundTrips();
    RegisterAll(db);
    trips = db->RoundTrips() - before;
  }
  state.counters["round_trips"] = static_cast<double>(trips);
  kwil::GormDBS.clear();
}
BENCHMARK(BM_Rerun)->Unit(benchmark::kMillisecond)->UseRealTime();

// The statements of a first run, as one script.
std::string Script() {
  auto scratch = testsupport::ScratchDatabase::Create();
  if (!scratch) return "";
  std::string script;
  for (const std::string& s : RegisterAll(scratch->Connect(), true)) script += s + ";\n";
  kwil::GormDBS.clear();
  return script;
}

void BM_PsqlScript(benchmark::State& state) {
  Setup();
  const std::string script = Script();
  if (script.empty()) return state.SkipWithError("KWIL_TEST_PG_DSN not set");
  const std::string path = "/tmp/kwil_migrate_bench.sql";
  std::ofstream(path) << script;
  for (auto _ : state) {
    state.PauseTiming();
    auto scratch = Fresh(state);
    if (!scratch) return;
    const std::string cmd = "psql -q -X -v ON_ERROR_STOP=1 '" + scratch->ConnInfo() + "' -f " + path + " >/dev/null";
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("psql failed");
    state.PauseTiming();
    scratch.reset();
    state.ResumeTiming();
  }
  state.counters["statements"] = static_cast<double>(std::count(script.begin(), script.end(), '\n'));
}
BENCHMARK(BM_PsqlScript)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_PsqlConnectOnly(benchmark::State& state) {
  auto scratch = Fresh(state);
  if (!scratch) return;
  const std::string cmd = "psql -q -X '" + scratch->ConnInfo() + "' -c 'SELECT 1' >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("psql failed");
  }
}
BENCHMARK(BM_PsqlConnectOnly)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ScriptAsOneQuery(benchmark::State& state) {
  Setup();
  const std::string script = Script();
  if (script.empty()) return state.SkipWithError("KWIL_TEST_PG_DSN not set");
  for (auto _ : state) {
    state.PauseTiming();
    auto scratch = Fresh(state);
    if (!scratch) return;
    auto db = scratch->Connect();
    state.ResumeTiming();
    if (db->Exec({script, "script"})) return state.SkipWithError("script failed");
    state.PauseTiming();
    db.reset();
    scratch.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ScriptAsOneQuery)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
