// CDK code generation: secure 16-character codes and batches of unique codes.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "modules/config/service/cdk.h"

namespace {

void BM_Generate16CharSecure(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(service::Generate16CharSecure());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Generate16CharSecure)->Threads(1)->Threads(2)->UseRealTime();

// 1,000,000 codes from a fast generator (a counter written as 16 characters) with an
// existence test that finds nothing.
void BM_BuildUniqueCodes(benchmark::State& state) {
  const int64_t count = state.range(0);
  for (auto _ : state) {
    uint64_t n = 0;
    service::CodeGenerator gen = [&n]() -> base::Result<std::string> {
      std::string code(16, '0');
      for (uint64_t v = n++, i = 16; v != 0; v >>= 4) code[--i] = "0123456789abcdef"[v & 0xF];
      return code;
    };
    service::CodeExistsFunc exists = [](const std::vector<std::string>&) -> base::Result<service::CodeSet> {
      return service::CodeSet{};
    };
    auto codes = service::buildUniqueCodes(count, gen, exists);
    benchmark::DoNotOptimize(codes);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_BuildUniqueCodes)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
