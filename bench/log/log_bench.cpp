// Logger throughput: lines per second in asynchronous mode into a file, and the synchronous
// cost for comparison.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "platform/log/log.h"

namespace {

void Run(benchmark::State& state, uint32_t flags) {
  std::FILE* f = std::tmpfile();
  logging::Logger l;
  l.SetColor(false);
  l.SetFlags(flags);
  l.SetWriter([f](std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); });
  constexpr int kBatch = 10000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) l.Info({"benchmark line", i, true});
    l.Drain();  // a line counts once it is written
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  std::fclose(f);
}

void BM_AsyncToFile(benchmark::State& state) { Run(state, 43); }
void BM_SyncToFile(benchmark::State& state) { Run(state, 40); }

BENCHMARK(BM_AsyncToFile);
BENCHMARK(BM_SyncToFile);

}  // namespace

BENCHMARK_MAIN();
