// The cost of building a connection string, and of opening a handle and running a statement
// on the throwaway server (KWIL_TEST_PG_DSN; the server cases are skipped without it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>

#include "common/contrib/drivers/pgsql/pgsql.h"

namespace {

kwildb::DatabaseNode fieldNode() {
  kwildb::DatabaseNode n;
  n.User = "app";
  n.Pass = "a b'c";
  n.Host = "db";
  n.Port = "5432";
  n.Name = "game";
  n.Timezone = "Asia/Shanghai";
  n.Extra = "connect_timeout=5&application_name=config+check&search_path=public";
  return n;
}

// The throwaway server's node, or none (and the benchmark marked skipped) without one.
std::optional<kwildb::DatabaseNode> serverNode(benchmark::State& state) {
  const char* dsn = std::getenv("KWIL_TEST_PG_DSN");
  if (dsn == nullptr) {
    state.SkipWithError("KWIL_TEST_PG_DSN not set");
    return std::nullopt;
  }
  kwildb::DatabaseNode n;
  n.Link = dsn;
  return n;
}

void BM_LibpqConnString(benchmark::State& state) {
  kwildb::DatabaseNode n = fieldNode();
  for (auto _ : state) benchmark::DoNotOptimize(pgsql::LibpqConnString(n));
}
BENCHMARK(BM_LibpqConnString);

void BM_OpenAndPing(benchmark::State& state) {
  const std::optional<kwildb::DatabaseNode> n = serverNode(state);
  if (!n) return;
  for (auto _ : state) {
    auto db = pgsql::DriverPgsql().GetConn(*n);
    if (!db.ok()) state.SkipWithError(db.error().Message().c_str());
  }
}
BENCHMARK(BM_OpenAndPing)->Unit(benchmark::kMillisecond);

void BM_SelectOne(benchmark::State& state) {
  const std::optional<kwildb::DatabaseNode> n = serverNode(state);
  if (!n) return;
  auto db = pgsql::DriverPgsql().GetConn(*n);
  if (!db.ok()) {
    state.SkipWithError(db.error().Message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*db)->Ping());
}
BENCHMARK(BM_SelectOne)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
