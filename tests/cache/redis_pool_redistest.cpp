// The connection pool against a server of the test's own (whose connections it can count):
// many threads, the maxActive bound and waitTimeout, idle connections kept, closed and opened
// ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/format.h"
#include "platform/redis/redis.h"
#include "tests/support/own_redis.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every test here gets a Redis server of its own from SetUp, adjusts the shared cfg, and only then
// calls Connect, since a client is built from cfg as it stands at that moment. The pool is judged
// from two sides: the client's own Stats, and the counts in the server's INFO, fetched by
// redis-cli so that the counting takes no connection from the pool under test. Where connections
// must be busy, a BLPOP on an empty list holds them for a known time.
class RedisPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the variable's presence matters: the address used is that of the server started below.
    // A skip or fatal failure in SetUp keeps the test body from running, so the bodies may use
    // server without checking it.
    if (!std::getenv("KWIL_TEST_REDIS_ADDR")) GTEST_SKIP() << "KWIL_TEST_REDIS_ADDR not set";
    std::string why;
    server = testsupport::OwnRedis::Start(&why);
    ASSERT_TRUE(server) << why;
    cfg.Address = server->Address();
  }

  // A failure is recorded with EXPECT because a fatal ASSERT cannot be used in a function that
  // returns a value. The caller gets null instead and has to stop with its own ASSERT_TRUE.
  std::shared_ptr<redis::Client> Connect() {
    auto c = redis::Client::New(cfg);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  // Client connections the server has now, not counting redis-cli's own.
  int ServerConnections() {
    auto info = server->Cli({"info", "clients"});
    if (!info.ok()) return -1;
    const size_t at = info->find("connected_clients:");
    // The name and its colon are 18 characters, and stoi stops at the line's end:
    // "connected_clients:5" gives 5, less redis-cli's own connection, 4. The -1 of a failed query
    // can never pass for a peak, as the sampler starts from 0.
    return at == std::string::npos ? -1 : std::stoi(info->substr(at + 18)) - 1;
  }

  // Clients blocked in a command such as BLPOP.
  int Blocked() {
    auto info = server->Cli({"info", "clients"});
    const size_t at = info.ok() ? info->find("blocked_clients:") : std::string::npos;
    return at == std::string::npos ? -1 : std::stoi(info->substr(at + 16));
  }

  std::unique_ptr<testsupport::OwnRedis> server;
  redis::Config cfg;
};

TEST_F(RedisPool, ThirtyTwoThreadsShareNoMoreThanMaxActiveConnections) {
  cfg.MaxActive = 4;
  cfg.WaitTimeout = 10s;
  auto client = Connect();
  ASSERT_TRUE(client);
  std::atomic<bool> stop{false};
  std::atomic<int> peakSeen{0}, failed{0}, wrong{0};
  std::thread sampler([&] {
    while (!stop) {
      const int n = ServerConnections();
      int seen = peakSeen.load();
      // A failed exchange reloads seen, so the loop ends once n is stored or a value at least as
      // high is already there.
      while (n > seen && !peakSeen.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // No other thread touches this key, so a GET that returns anything but the value just set
        // means that a reply went to the wrong caller.
        const std::string key = "k" + std::to_string(t), value = std::to_string(i);
        // BLPOP on an empty list holds the connection for a while: callers must queue.
        auto held = client->Do({"BLPOP", "nothing:" + key, "0.01"});
        auto set = client->Do({"SET", key, value});
        auto got = client->Do({"GET", key});
        if (!held.ok() || !set.ok() || !got.ok()) {
          failed++;
        } else if (got->str != value) {
          wrong++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The sampler is stopped only after all workers have ended, so it covers the whole run.
  stop = true;
  sampler.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  const redis::ClientStats s = client->Stats();
  EXPECT_LE(s.peakOpen, 4u);
  EXPECT_EQ(s.peakOpen, 4u) << "32 threads should have needed every connection";
  EXPECT_LE(peakSeen.load(), 4);
  // Samples taken 5 ms apart can miss the true peak, so the server's side is only required to have
  // seen some connection; the exact 4 is asked of the client's own count.
  EXPECT_GT(peakSeen.load(), 0);
}

TEST_F(RedisPool, WaitTimeoutIsHonouredWhenEveryConnectionIsInUse) {
  // The only connection is held by a BLPOP until the test pushes to its list, long after the
  // wait has had to end.
  auto releaser = Connect();
  // The releaser is a separate client, made before MaxActive drops to 1. An LPUSH through the
  // client under test would itself have to wait for the connection it is meant to free.
  ASSERT_TRUE(releaser);
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    std::chrono::milliseconds atLeast;
  };
  for (const Case& c : {Case{"waitTimeout 300ms", 300ms, 295ms}, Case{"waitTimeout 0: no waiting", 0ms, 0ms}}) {
    SCOPED_TRACE(c.name);
    cfg.MaxActive = 1;
    cfg.WaitTimeout = c.wait;
    auto client = Connect();
    ASSERT_TRUE(client);
    const std::string list = std::string("held:") + c.name;
    std::thread holder([&] { (void)client->Do({"BLPOP", list, "30"}); });
    // PING may start only once the server reports the BLPOP as blocked; otherwise it could take
    // the single connection first and succeed.
    for (auto end = Clock::now() + 10s; Blocked() < 1 && Clock::now() < end;) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Blocked(), 1) << "the holder's BLPOP never arrived";
    const auto start = Clock::now();
    auto r = client->Do({"PING"});
    const auto waited = Clock::now() - start;
    // The push ends the BLPOP and the join waits for the holder's call to return, so that the last
    // PING of this round can have the connection.
    ASSERT_TRUE(releaser->Do({"LPUSH", list, "go"}).ok());
    holder.join();
    ASSERT_FALSE(r.ok()) << "PING had to wait for the held connection";
    const std::string want = base::Sprintf("%s: no free connection within waitTimeout %v (maxActive 1",
                                           server->Address(), redis::Duration(c.wait));
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
    EXPECT_GE(waited, c.atLeast);
    // The holder's BLPOP would last 30 s by itself, so a PING that sat it out would overrun this
    // limit.
    EXPECT_LT(waited, c.wait + 10s) << "far longer than waitTimeout";
    EXPECT_TRUE(client->Do({"PING"}).ok()) << "the connection came back";
  }

  // A waitTimeout too long to add to the clock waits as long as it takes.
  cfg.WaitTimeout = redis::Duration::max();
  // MaxActive is still 1 from the loop above, so this client too has a single connection to hold.
  auto patient = Connect();
  ASSERT_TRUE(patient);
  std::thread holder([&] { (void)patient->Do({"BLPOP", "held:long", "30"}); });
  for (auto end = Clock::now() + 10s; Blocked() < 1 && Clock::now() < end;) std::this_thread::sleep_for(5ms);
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    (void)releaser->Do({"LPUSH", "held:long", "go"});
  });
  const auto start = Clock::now();
  auto r = patient->Do({"PING"});
  // The push comes 200 ms after its thread starts, which is slightly before the clock is read
  // here; the 50 ms of slack allow for that.
  EXPECT_GE(Clock::now() - start, 150ms);
  release.join();
  holder.join();
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

TEST_F(RedisPool, IdleConnectionsAreKeptClosedAndOpenedAhead) {
  cfg.MinIdle = 2;
  cfg.MaxIdle = 3;
  cfg.IdleTimeout = 200ms;
  auto client = Connect();
  ASSERT_TRUE(client);
  auto eventually = [](auto check) {
    for (auto end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (check()) return true;
    }
    // One last look after the 3 s are up, so a condition met during the final sleep still counts.
    return check();
  };
  EXPECT_TRUE(eventually([&] { return client->Stats().idle >= 2; })) << "minIdle opened ahead";

  // Eight at once need eight connections; only maxIdle stay when they come back.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&] { (void)client->Do({"BLPOP", "nothing", "0.5"}); });
  for (auto& t : threads) t.join();
  EXPECT_GE(client->Stats().peakOpen, 8u);
  EXPECT_LE(client->Stats().idle, 3u);

  // Past idleTimeout they close, and minIdle fresh ones replace them.
  EXPECT_TRUE(eventually([&] { return client->Stats().open == 2 && ServerConnections() == 2; }))
      << client->Stats().open << " open, server sees " << ServerConnections();
}

TEST_F(RedisPool, ConnectionsOlderThanTheirLifetimeAreReplaced) {
  cfg.MaxConnLifetime = 200ms;
  // Idle expiry is kept out of the way, so that a new connection below can be put down to age.
  cfg.IdleTimeout = 0s;
  auto client = Connect();
  ASSERT_TRUE(client);
  // The server gives each connection an id that it does not use again, so equal ids mean the same
  // connection and different ids a new one.
  auto first = client->Do({"CLIENT", "ID"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(client->Do({"CLIENT", "ID"})->integer, first->integer) << "a young connection is reused";
  std::this_thread::sleep_for(300ms);
  auto later = client->Do({"CLIENT", "ID"});
  ASSERT_TRUE(later.ok());
  EXPECT_NE(later->integer, first->integer);
}

}  // namespace
