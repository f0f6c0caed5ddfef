// Cost of loading the bundled configuration and of one key lookup with conversion.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "platform/config/config.h"

namespace {

std::string Bundled() {
  // KWIL_SOURCE_DIR has to be a string literal, since the compiler joins it to the path.
  std::ifstream in(KWIL_SOURCE_DIR "/manifest/config/config.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_ParseBundledYaml(benchmark::State& state) {
  // Read before the loop, so file access stays out of the timing.
  std::string text = Bundled();
  for (auto _ : state) benchmark::DoNotOptimize(conf::Parse(text, "yaml"));
}
BENCHMARK(BM_ParseBundledYaml);

void BM_DetectBundledYaml(benchmark::State& state) {
  std::string text = Bundled();
  for (auto _ : state) benchmark::DoNotOptimize(conf::Parse(text, ""));
}
BENCHMARK(BM_DetectBundledYaml);

void BM_LookupToText(benchmark::State& state) {
  // Parsed once, so the loop times just the lookup and the conversion. Neither result is checked:
  // the bundled file must parse and must hold the key looked up below.
  conf::Value root = *conf::Parse(Bundled(), "yaml");
  for (auto _ : state) {
    const conf::Value* v = conf::Lookup(root, "vorlane.file.mode");
    benchmark::DoNotOptimize(conf::ToText(*v));
  }
}
BENCHMARK(BM_LookupToText);

// A 1 MiB JSON document of 20,000 sections.
void BM_ParseLargeJson(benchmark::State& state) {
  conf::Value doc = conf::Value::object();
  // The index keeps the keys distinct, so no section replaces another: i = 7 gives "k7" with port
  // 7.
  for (int i = 0; i < 20000; ++i) doc["k" + std::to_string(i)] = {{"address", "127.0.0.1:9000"}, {"port", i}};
  std::string text = doc.dump();
  for (auto _ : state) benchmark::DoNotOptimize(conf::Parse(text, "json"));
  // Reports throughput in bytes as well, over the text's size times the iterations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLargeJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
