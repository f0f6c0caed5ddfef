// Cache get/set against one local Redis (KWIL_TEST_REDIS_ADDR) from 1, 4 and 16 threads:
//   pool          the client as configured by default (a connection per concurrent caller)
//   one_conn      the same client limited to one connection (maxActive 1): callers queue
//   hiredis_mutex the client of before: one hiredis connection behind a mutex
//   redis_benchmark  redis-benchmark on the same server with as many connections: the floor
// calls that keep their connection about a millisecond (as across a network; on a server of the
// benchmark's own),
// and a cache get through a Cluster (KWIL_TEST_REDIS_CLUSTER) beside one on a single server.
// Items are cache operations (a set and a get per iteration). Cases whose server is not in the
// environment are skipped.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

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

// The client of before: one hiredis connection under a mutex, the same commands.
void BM_CacheSetGet_hiredis_mutex(benchmark::State& state) {
  static std::mutex mu;
  static redisContext* ctx = nullptr;
  const std::string addr = Env("KWIL_TEST_REDIS_ADDR");
  if (addr.empty()) {
    state.SkipWithError("KWIL_TEST_REDIS_ADDR not set");
    return;
  }
  {
    std::lock_guard lock(mu);
    if (ctx == nullptr) {
      const size_t colon = addr.rfind(':');
      ctx = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
    }
  }
  const std::string key = "bench:t" + std::to_string(state.thread_index());
  auto command = [&](std::initializer_list<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    std::lock_guard lock(mu);
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r == nullptr) state.SkipWithError("hiredis call failed");
    freeReplyObject(r);
  };
  for (auto _ : state) {
    command({"SET", key, kValue});
    command({"GET", key});
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

// redis-benchmark with one connection per thread of the case, SET then GET, on the same server.
void BM_CacheSetGet_redis_benchmark(benchmark::State& state) {
  const std::string addr = Env("KWIL_TEST_REDIS_ADDR");
  if (addr.empty()) {
    state.SkipWithError("KWIL_TEST_REDIS_ADDR not set");
    return;
  }
  const size_t colon = addr.rfind(':');
  const int clients = static_cast<int>(state.range(0));
  const int requests = 50000;
  const std::string cmd = "redis-benchmark -h " + addr.substr(0, colon) + " -p " + addr.substr(colon + 1) +
                          " -c " + std::to_string(clients) + " -n " + std::to_string(requests) +
                          " -d 16 -t set,get --csv -q 2>/dev/null";
  double perSecond[2] = {0, 0};
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("redis-benchmark did not start");
      return;
    }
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
  }
  // Operations per second over a set and a get each, as the other cases count them.
  const double both = perSecond[0] > 0 && perSecond[1] > 0 ? 2 / (1 / perSecond[0] + 1 / perSecond[1]) : 0;
  state.counters["items_per_second"] = both;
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
BENCHMARK(BM_SlowCall_pool)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_SlowCall_one_conn)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_Get_single_node)->UseRealTime();
BENCHMARK(BM_Get_cluster)->UseRealTime();

BENCHMARK_MAIN();
