// Cache get/set against one local Redis (KWIL_TEST_REDIS_ADDR) from 1, 4 and 16 threads:
//   pool          the client as configured by default (a connection per concurrent caller)
//   one_conn      the same client limited to one connection (maxActive 1): callers queue
//   hiredis_mutex the client of before: one hiredis connection behind a mutex
//   redis_benchmark  redis-benchmark on the same server with as many connections: the floor
// the same at one thread side by side (each iteration runs the three in turn, a different one
// first each time, so that a loaded machine weighs on them alike; the counters give the
// client's speed as a share of each other's),
// calls that keep their connection about a millisecond (as across a network; on a server of the
// benchmark's own),
// and a cache get through a Cluster (KWIL_TEST_REDIS_CLUSTER) beside one on a single server.
// Items are cache operations (a set and a get per iteration). Cases whose server is not in the
// environment are skipped.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/redis/cache_adapter.h"
#include "platform/redis/redis.h"
#include "tests/support/own_redis.h"

namespace {

const std::string kValue(16, 'v');

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// One client per configuration, shared by the benchmark's threads.
std::shared_ptr<redis::Client> ClientFor(const std::string& address, bool cluster, int64_t maxActive) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<redis::Client>> clients;
  std::lock_guard lock(mu);
  const std::string key = address + (cluster ? "/c/" : "/s/") + std::to_string(maxActive);
  auto& c = clients[key];
  if (!c) {
    redis::Config cfg;
    cfg.Address = address;
    cfg.Cluster = cluster;
    cfg.MaxActive = maxActive;
    cfg.MaxIdle = maxActive;
    auto made = redis::Client::New(cfg);
    if (made.ok()) c = *made;
  }
  return c;
}

void RunCache(benchmark::State& state, std::shared_ptr<redis::Client> client) {
  if (!client) {
    state.SkipWithError("server not available");
    return;
  }
  auto cache = redis::NewCacheAdapter(client, "bench:");
  const std::string key = "t" + std::to_string(state.thread_index());
  for (auto _ : state) {
    if (cache->Set(key, kValue, cache::Duration{0})) state.SkipWithError("set failed");
    auto got = cache->Get(key);
    if (!got.ok()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_CacheSetGet_pool(benchmark::State& state) {
  RunCache(state, ClientFor(Env("KWIL_TEST_REDIS_ADDR"), false, redis::Config{}.MaxActive));
}

void BM_CacheSetGet_one_conn(benchmark::State& state) {
  RunCache(state, ClientFor(Env("KWIL_TEST_REDIS_ADDR"), false, 1));
}

// The client of before: one hiredis connection under a mutex.
class Hiredis {
 public:
  // The connection to KWIL_TEST_REDIS_ADDR, or nullptr.
  static Hiredis* Shared() {
    static Hiredis* const shared = [] {
      const std::string addr = Env("KWIL_TEST_REDIS_ADDR");
      if (addr.empty()) return static_cast<Hiredis*>(nullptr);
      const size_t colon = addr.rfind(':');
      redisContext* ctx = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
      return ctx == nullptr || ctx->err ? nullptr : new Hiredis(ctx);
    }();
    return shared;
  }

  // Sends one command; false when no reply came.
  bool Command(std::initializer_list<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    std::lock_guard lock(mu_);
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    freeReplyObject(r);
    return r != nullptr;
  }

 private:
  explicit Hiredis(redisContext* ctx) : ctx_(ctx) {}
  std::mutex mu_;
  redisContext* ctx_;
};

void BM_CacheSetGet_hiredis_mutex(benchmark::State& state) {
  Hiredis* h = Hiredis::Shared();
  if (h == nullptr) {
    state.SkipWithError("server not available");
    return;
  }
  const std::string key = "bench:t" + std::to_string(state.thread_index());
  for (auto _ : state) {
    if (!h->Command({"SET", key, kValue}) || !h->Command({"GET", key})) state.SkipWithError("hiredis call failed");
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

// redis-benchmark's SET and GET (16-byte values) on KWIL_TEST_REDIS_ADDR with `clients`
// connections: operations per second over a set and a get each, as the other cases count
// them; 0 when it did not run.
double RedisBenchmark(int clients, int requests) {
  const std::string addr = Env("KWIL_TEST_REDIS_ADDR");
  const size_t colon = addr.rfind(':');
  const std::string cmd = "redis-benchmark -h " + addr.substr(0, colon) + " -p " + addr.substr(colon + 1) +
                          " -c " + std::to_string(clients) + " -n " + std::to_string(requests) +
                          " -d 16 -t set,get --csv -q 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  double perSecond[2] = {0, 0};
  char line[512];
  int i = 0;
  while (fgets(line, sizeof line, p) != nullptr) {
    // "SET","123456.78",...
    const std::string s = line;
    if (s.rfind("\"SET\"", 0) != 0 && s.rfind("\"GET\"", 0) != 0) continue;
    const size_t q = s.find("\",\"");
    if (q != std::string::npos && i < 2) perSecond[i++] = std::atof(s.c_str() + q + 3);
  }
  pclose(p);
  return perSecond[0] > 0 && perSecond[1] > 0 ? 2 / (1 / perSecond[0] + 1 / perSecond[1]) : 0;
}

// redis-benchmark with one connection per thread of the case, SET then GET, on the same server.
void BM_CacheSetGet_redis_benchmark(benchmark::State& state) {
  if (Env("KWIL_TEST_REDIS_ADDR").empty()) {
    state.SkipWithError("KWIL_TEST_REDIS_ADDR not set");
    return;
  }
  double perSecond = 0;
  for (auto _ : state) perSecond = RedisBenchmark(static_cast<int>(state.range(0)), 50000);
  state.counters["items_per_second"] = perSecond;
}

// One thread: the pool, hiredis behind its mutex and redis-benchmark with one connection,
// each doing kPairs set/get pairs per iteration, in turn, the first one rotating.
void BM_OneThread_side_by_side(benchmark::State& state) {
  constexpr int kPairs = 10000;
  auto client = ClientFor(Env("KWIL_TEST_REDIS_ADDR"), false, redis::Config{}.MaxActive);
  Hiredis* h = Hiredis::Shared();
  if (!client || h == nullptr) {
    state.SkipWithError("server not available");
    return;
  }
  auto cache = redis::NewCacheAdapter(client, "bench:");
  const std::string key = "t0";
  // Operations per second of each, summed over the iterations' times.
  double seconds[2] = {0, 0}, benchmarkRates = 0;
  auto timed = [](auto run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  int round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0:
          seconds[0] += timed([&] {
            for (int i = 0; i < kPairs; ++i) {
              if (cache->Set(key, kValue, cache::Duration{0}) || !cache->Get(key).ok()) state.SkipWithError("call failed");
            }
          });
          break;
        case 1:
          seconds[1] += timed([&] {
            for (int i = 0; i < kPairs; ++i) {
              if (!h->Command({"SET", "bench:t0", kValue}) || !h->Command({"GET", "bench:t0"})) {
                state.SkipWithError("hiredis call failed");
              }
            }
          });
          break;
        case 2:
          benchmarkRates += RedisBenchmark(1, 2 * kPairs);
          break;
      }
    }
    ++round;
  }
  const double n = static_cast<double>(state.iterations());
  const double pool = 2 * kPairs * n / seconds[0], hiredis = 2 * kPairs * n / seconds[1], bench = benchmarkRates / n;
  state.counters["pool_per_second"] = pool;
  state.counters["hiredis_mutex_per_second"] = hiredis;
  state.counters["redis_benchmark_per_second"] = bench;
  state.counters["pool_vs_hiredis_mutex"] = pool / hiredis;
  state.counters["pool_vs_redis_benchmark"] = bench > 0 ? pool / bench : 0;
}

// Calls that each keep their connection about a millisecond, as a server across a network
// would (BLPOP on an empty list with a 1 ms time-out): where a single connection serialises
// callers and a pool does not. Items are calls.
void RunSlowCalls(benchmark::State& state, std::shared_ptr<redis::Client> client) {
  if (!client) {
    state.SkipWithError("server not available");
    return;
  }
  const std::string key = "bench:empty:" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto r = client->Do({"BLPOP", key, "0.001"});
    if (!r.ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// A server of the benchmark's own that checks blocking time-outs every 2 ms (hz 500), so
// that a 1 ms BLPOP lasts about that long.
std::string SlowServer() {
  static std::unique_ptr<testsupport::OwnRedis> server = [] {
    std::string why;
    testsupport::OwnRedis::Options opt;
    opt.args = {"--hz", "500"};
    return testsupport::OwnRedis::Start(&why, opt);
  }();
  return server ? server->Address() : "";
}

void BM_SlowCall_pool(benchmark::State& state) {
  RunSlowCalls(state, ClientFor(SlowServer(), false, redis::Config{}.MaxActive));
}

void BM_SlowCall_one_conn(benchmark::State& state) { RunSlowCalls(state, ClientFor(SlowServer(), false, 1)); }

// Cache gets of one key: a write would also cost the Cluster's replicas, which the single
// server does not have.
void RunGets(benchmark::State& state, std::shared_ptr<redis::Client> client) {
  if (!client) {
    state.SkipWithError("server not available");
    return;
  }
  auto cache = redis::NewCacheAdapter(client, "bench:");
  if (cache->Set("get", kValue, cache::Duration{0})) state.SkipWithError("set failed");
  for (auto _ : state) {
    auto got = cache->Get("get");
    if (!got.ok()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get_single_node(benchmark::State& state) { RunGets(state, ClientFor(Env("KWIL_TEST_REDIS_ADDR"), false, 10)); }

void BM_Get_cluster(benchmark::State& state) {
  const std::string seeds = Env("KWIL_TEST_REDIS_CLUSTER");
  RunGets(state, seeds.empty() ? nullptr : ClientFor(seeds, true, 10));
}

}  // namespace

BENCHMARK(BM_CacheSetGet_pool)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_CacheSetGet_one_conn)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_CacheSetGet_hiredis_mutex)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_CacheSetGet_redis_benchmark)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OneThread_side_by_side)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlowCall_pool)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_SlowCall_one_conn)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_Get_single_node)->UseRealTime();
BENCHMARK(BM_Get_cluster)->UseRealTime();

BENCHMARK_MAIN();
