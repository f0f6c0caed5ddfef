// Redis going away after start-up, through the framework's Redis-backed cache (CacheManager
// after the real start-up steps in Redis mode), on a redis-server of the test's own: killed,
// restarted, frozen, or closing the connection. Cache calls return an error or reconnect; none
// crashes, and none waits much longer than the configured time-outs allow.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/kwil/kwil.h"
#include "common/kwil/kwilconfig/kwilconfig.h"
#include "tests/support/own_redis.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The time-outs of the node, and the most one call may take with them: two connection
// attempts with a pause between, a write and a read, plus a generous margin for a loaded
// machine. Far below what a hang would take.
constexpr const char* kTimeOuts = "    dialTimeout: 300ms\n    readTimeout: 300ms\n    writeTimeout: 300ms\n";
constexpr auto kCallBound = 5s;

class RedisFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("KWIL_TEST_REDIS_ADDR")) return;
    std::string why;
    server_ = testsupport::OwnRedis::Start(&why).release();
    ASSERT_NE(server_, nullptr) << why;
    static testsupport::TempDir dir;
    dir.Write("config.yaml", "redis:\n  kwil:\n    address: \"" + server_->Address() + "\"\n" + kTimeOuts);
    setenv("KWIL_CONFIG_PATH", dir.path().c_str(), 1);
    conf::TEST_Reset();
    kwilconfig::Init();
    kwil::InitValues();
    kwil::InitRuntime();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!std::getenv("KWIL_TEST_REDIS_ADDR")) GTEST_SKIP() << "KWIL_TEST_REDIS_ADDR not set";
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(kwil::IsRedisMode);
    cache_ = kwil::CacheManager;
    ASSERT_FALSE(cache_->InMemory());
  }
  void TearDown() override {
    if (server_ != nullptr) server_->Thaw();
  }

  // Runs `call`, which must end within kCallBound; its error, which names the server.
  template <class Call>
  base::Error Bounded(const char* what, Call call) {
    const auto start = Clock::now();
    base::Error err = call();
    EXPECT_LT(Clock::now() - start, kCallBound) << what << " waited too long";
    if (err) {
      EXPECT_NE(err.Message().find(server_->Address()), std::string::npos) << what << ": " << err.Message();
    }
    return err;
  }

  // Runs every cache call once; returns how many failed.
  int EveryCall() {
    int failed = 0;
    auto bounded = [&](const char* what, auto call) { failed += Bounded(what, call) ? 1 : 0; };
    bounded("Set", [&] { return cache_->Set("k", "v", 10s); });
    bounded("Get", [&] { return cache_->Get("k").error(); });
    bounded("Contains", [&] { return cache_->Contains("k").error(); });
    bounded("Remove", [&] { return cache_->Remove("k"); });
    bounded("Size", [&] { return cache_->Size().error(); });
    bounded("Clear", [&] { return cache_->Clear(); });
    return failed;
  }

  static testsupport::OwnRedis* server_;
  std::shared_ptr<cache::Cache> cache_;
};

testsupport::OwnRedis* RedisFaults::server_ = nullptr;

TEST_F(RedisFaults, RestartedServerIsReachedAgainEmpty) {
  ASSERT_FALSE(cache_->Set("kept", "1"));
  ASSERT_FALSE(server_->Restart());
  auto got = cache_->Get("kept");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got->has_value()) << "a server without persistence comes back empty";
  EXPECT_EQ(EveryCall(), 0);
}

TEST_F(RedisFaults, DownServerGivesErrorsUntilItIsBack) {
  server_->Kill();
  EXPECT_EQ(EveryCall(), 6);
  EXPECT_EQ(EveryCall(), 6) << "and again: nothing is left half-open";
  ASSERT_FALSE(server_->Restart());
  EXPECT_EQ(EveryCall(), 0);
}

TEST_F(RedisFaults, FrozenServerCallsEndAtTheTimeOuts) {
  ASSERT_FALSE(cache_->Set("k", "v"));
  server_->Freeze();
  EXPECT_EQ(EveryCall(), 6);
  // A value larger than the socket buffers: the write itself stops at the write time-out.
  const std::string big(8 << 20, 'x');
  EXPECT_TRUE(Bounded("Set of 8 MiB", [&] { return cache_->Set("big", big); }));
  server_->Thaw();
  EXPECT_EQ(EveryCall(), 0);
}

TEST_F(RedisFaults, ConnectionsClosedByTheServerAreReplaced) {
  ASSERT_FALSE(cache_->Set("k", "v"));
  // Another client makes the server close every other ordinary connection, ours included.
  redis::Config cfg;
  cfg.Address = server_->Address();
  auto other = redis::Client::New(cfg);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  auto killed = (*other)->Do({"CLIENT", "KILL", "TYPE", "normal"});
  ASSERT_TRUE(killed.ok()) << killed.error().Message();
  EXPECT_GE(killed->integer, 1);
  auto got = cache_->Get("k");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->value_or(""), "v");
  EXPECT_EQ(EveryCall(), 0);
}

TEST_F(RedisFaults, ServerKilledWhileLargeValuesAreSent) {
  // Values large enough that the server dies with part of them unread, which resets the
  // connection under the writer.
  const std::string big(32 << 20, 'x');
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> done{false};
    base::Error err;
    std::thread writer([&] {
      for (int i = 0; i < 50 && !err; ++i) err = cache_->Set("big", big);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 20 * round));
    server_->Kill();
    writer.join();
    EXPECT_TRUE(err) << "a set while the server died";
    ASSERT_FALSE(server_->Restart());
    EXPECT_EQ(EveryCall(), 0);
  }
}

TEST_F(RedisFaults, CallsFromSeveralThreadsThroughRestartsAndOutages) {
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::atomic<int64_t> longestMs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "t" + std::to_string(t);
      while (!stop) {
        const auto start = Clock::now();
        base::Error err = cache_->Set(key, "v", 5s);
        if (!err) err = cache_->Get(key).error();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        int64_t seen = longestMs.load();
        while (ms > seen && !longestMs.compare_exchange_weak(seen, ms)) {
        }
        (err ? failed : ok)++;
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(server_->Restart());
    std::this_thread::sleep_for(200ms);
    server_->Kill();
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(server_->Restart());
  }
  std::this_thread::sleep_for(200ms);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(ok.load(), 0);
  EXPECT_GT(failed.load(), 0) << "the outages were seen";
  // Four threads share one connection: a call may wait for the others' calls too.
  EXPECT_LT(longestMs.load(), 4 * std::chrono::duration_cast<std::chrono::milliseconds>(kCallBound).count());
  EXPECT_EQ(EveryCall(), 0);
}

}  // namespace
