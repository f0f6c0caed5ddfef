// A Sentinel-guarded primary that goes away, on servers of the test's own: killed (the
// sentinels fail over to the replica), or demoted behind the client's back (a READONLY
// refusal on a connection the client already had). Calls fail fast meanwhile and then reach
// the new primary; no write is lost or made twice; the sentinels are asked over one
// connection each, however many calls ask them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/redis/cache_adapter.h"
#include "platform/redis/redis.h"
#include "tests/support/own_redis.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kCallBound = 3s;      // dial and reply time-outs are 300 ms each
constexpr auto kFailoverBound = 30s;  // down-after 500 ms plus the sentinels' election, loaded

redis::Config ClientOf(testsupport::OwnSentinelGroup& g) {
  redis::Config cfg;
  cfg.Address = g.Sentinels();
  cfg.MasterName = testsupport::OwnSentinelGroup::kMasterName;
  cfg.DialTimeout = cfg.ReadTimeout = cfg.WriteTimeout = 300ms;
  return cfg;
}

// The connections sentinel i has accepted since it started.
int64_t ConnectionsReceived(testsupport::OwnSentinelGroup& g, size_t i) {
  auto info = g.sentinel(i).Cli({"info", "stats"});
  const std::string field = "total_connections_received:";
  const size_t at = info.ok() ? info->find(field) : std::string::npos;
  return at == std::string::npos ? -1 : std::stoll(info->substr(at + field.size()));
}

class RedisSentinelFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KWIL_TEST_REDIS_ADDR")) GTEST_SKIP() << "KWIL_TEST_REDIS_ADDR not set";
  }
};

TEST_F(RedisSentinelFaults, KilledPrimaryFailsFastThenTheNewPrimaryServes) {
  std::string why;
  auto g = testsupport::OwnSentinelGroup::Start(&why, {3, 500, 2000});
  ASSERT_TRUE(g) << why;
  auto client = redis::Client::New(ClientOf(*g));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto a = redis::NewCacheAdapter(*client, "t:");
  ASSERT_FALSE(a->Set("before", "1", cache::Duration{0}));

  const std::string old = g->primary().Address();
  int64_t received = 0;
  for (size_t i = 0; i < g->sentinels(); ++i) received -= ConnectionsReceived(*g, i);
  g->primary().Kill();
  // Beside the calls checked below, eight threads call without a pause: each failed call
  // asks the sentinels again.
  std::atomic<bool> stop{false};
  std::atomic<int> busyCalls{0};
  std::vector<std::thread> busy;
  for (int t = 0; t < 8; ++t) {
    busy.emplace_back([&, t] {
      for (int i = 0; !stop; ++i, ++busyCalls) (void)a->Set("busy" + std::to_string(t), std::to_string(i), cache::Duration{0});
    });
  }
  int failed = 0, attempt = 0;
  std::string written;
  const auto start = Clock::now();
  while (Clock::now() - start < kFailoverBound) {
    const std::string key = "k" + std::to_string(++attempt);
    const auto callStart = Clock::now();
    base::Error err = a->Set(key, "v", cache::Duration{0});
    EXPECT_LT(Clock::now() - callStart, kCallBound) << "a call during the failover waited too long";
    if (!err) {
      written = key;
      break;
    }
    failed++;
    // It names the server that failed: the old primary, or the replica while it is promoted.
    const std::string& msg = err.Message();
    EXPECT_TRUE(msg.find(old) != std::string::npos || msg.find(g->replica().Address()) != std::string::npos) << msg;
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& t : busy) t.join();
  // One connection to each sentinel (asking every one of them when none answers), and the
  // one of redis-cli counting them.
  for (size_t i = 0; i < g->sentinels(); ++i) received += ConnectionsReceived(*g, i);
  EXPECT_LE(received, 2 * static_cast<int64_t>(g->sentinels())) << "connections to the sentinels for "
                                                                  << busyCalls.load() + attempt << " calls";
  ASSERT_FALSE(written.empty()) << "no call succeeded within the failover bound";
  EXPECT_GT(failed, 0) << "the outage was not seen";
  // The write went to the promoted replica, once.
  auto role = g->replica().Cli({"role"});
  ASSERT_TRUE(role.ok());
  EXPECT_TRUE(role->starts_with("master")) << *role;
  EXPECT_EQ(g->replica().Cli({"get", "t:" + written}).value(), "v");
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(a->Set("after", std::to_string(i), cache::Duration{0}));
    EXPECT_EQ(a->Get("after")->value_or(""), std::to_string(i));
  }
}

TEST_F(RedisSentinelFaults, ReadOnlyRefusalOnAnOpenConnectionFindsTheNewPrimary) {
  std::string why;
  auto g = testsupport::OwnSentinelGroup::Start(&why, {1, 60000, 60000});
  ASSERT_TRUE(g) << why;
  auto client = redis::Client::New(ClientOf(*g));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto& c = **client;
  const std::string name = testsupport::OwnSentinelGroup::kMasterName;

  // The roles swap behind the client's back (then the sentinel is told), twice: a single
  // command, then a batch, meets READONLY on a connection the client already had open.
  testsupport::OwnRedis* servers[] = {&g->primary(), &g->replica()};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "a command" : "a batch");
    testsupport::OwnRedis& from = *servers[round % 2];
    testsupport::OwnRedis& to = *servers[1 - round % 2];
    auto id = c.Do({"CLIENT", "ID"});
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(to.Cli({"replicaof", "no", "one"}).ok());
    ASSERT_TRUE(from.Cli({"replicaof", "127.0.0.1", std::to_string(to.port())}).ok());
    ASSERT_TRUE(g->sentinel(0).Cli({"sentinel", "remove", name}).ok());
    ASSERT_TRUE(g->sentinel(0).Cli({"sentinel", "monitor", name, "127.0.0.1", std::to_string(to.port()), "1"}).ok());
    auto clients = from.Cli({"client", "list"});
    ASSERT_TRUE(clients.ok());
    ASSERT_NE(clients->find("id=" + std::to_string(id->integer) + " "), std::string::npos) << *clients;

    const uint64_t learnt = c.Stats().refreshes;
    const std::string a = "t:counter:" + std::to_string(round), b = a + ":b";
    std::vector<redis::Reply> replies;
    if (round == 0) {
      auto r = c.Do({"INCR", a});
      ASSERT_TRUE(r.ok()) << r.error().Message();
      replies.push_back(*r);
    } else {
      auto r = c.DoAll({{"INCR", a}, {"INCR", b}});
      ASSERT_TRUE(r.ok()) << r.error().Message();
      replies = *r;
    }
    for (const redis::Reply& r : replies) {
      ASSERT_FALSE(r.IsError()) << r.str;
      EXPECT_EQ(r.integer, 1) << "sent once";
    }
    EXPECT_EQ(to.Cli({"get", a}).value(), "1");
    if (round == 1) {
      EXPECT_EQ(to.Cli({"get", b}).value(), "1");
    }
    EXPECT_EQ(c.Stats().refreshes, learnt + 1);
  }
}

}  // namespace
