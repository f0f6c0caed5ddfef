#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/redis/cache_adapter.h"
#include "platform/redis/redis.h"
#include "tests/support/own_redis.h"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<redis::Client> Connect() {
  redis::Config cfg;
  cfg.Address = std::getenv("KWIL_TEST_REDIS_ADDR");
  auto c = redis::Client::New(cfg);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

class RedisCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KWIL_TEST_REDIS_ADDR")) GTEST_SKIP() << "KWIL_TEST_REDIS_ADDR not set";
    client = Connect();
    ASSERT_TRUE(client);
  }
  std::shared_ptr<redis::Client> client;
};

TEST_F(RedisCache, SetGetExpiryAndClearOfOwnKeysOnly) {
  ASSERT_FALSE(client->Do({"SET", "other:key", "x"}).error());
  auto a = redis::NewCacheAdapter(client, "t:cache*:");
  ASSERT_FALSE(a->Clear());
  ASSERT_FALSE(a->Set("k", "v", cache::Duration{0}));
  ASSERT_FALSE(a->Set("short", "s", 100ms));
  EXPECT_EQ(a->Get("k")->value_or(""), "v");
  EXPECT_EQ(client->Do({"GET", "t:cache*:k"})->str, "v");
  EXPECT_TRUE(*a->Contains("short"));
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(*a->Contains("short"));
  EXPECT_FALSE(a->Get("missing")->has_value());
  EXPECT_EQ(*a->Size(), 1u);
  ASSERT_FALSE(a->Clear());
  EXPECT_EQ(*a->Size(), 0u);
  EXPECT_EQ(client->Do({"GET", "other:key"})->str, "x");
  (void)client->Do({"DEL", "other:key"});
}

TEST_F(RedisCache, TimeToLiveBeyondRedisRangeSaturates) {
  auto a = redis::NewCacheAdapter(client, "t:ttl:");
  for (const cache::Duration ttl : {cache::Duration::max(), cache::Duration(int64_t{1} << 62),
                                    std::chrono::duration_cast<cache::Duration>(std::chrono::years(300))}) {
    ASSERT_FALSE(a->Set("long", "v", ttl)) << ttl.count();
    EXPECT_EQ(a->Get("long")->value_or(""), "v");
    EXPECT_GT(client->Do({"PTTL", "t:ttl:long"})->integer, int64_t{1} << 40);
  }
  ASSERT_FALSE(a->Clear());
}

TEST_F(RedisCache, FactoryErrorsNameAddressNotPassword) {
  struct Case {
    const char* name;
    std::function<void(redis::Config&)> set;
    const char* want;
  };
  const std::string addr = std::getenv("KWIL_TEST_REDIS_ADDR");
  const Case cases[] = {
      {"unreachable", [](redis::Config& c) { c.Address = "127.0.0.1:1"; c.Pass = "hunter2"; }, "127.0.0.1:1"},
      {"tls", [](redis::Config& c) { c.TLS = true; }, "TLS"},
      {"sentinel", [](redis::Config& c) { c.MasterName = "m"; }, "sentinel"},
      {"cluster", [](redis::Config& c) { c.Cluster = true; }, "cluster"},
      {"wrong password", [](redis::Config& c) { c.Pass = "hunter2"; }, "auth"},
  };
  for (const Case& c : cases) {
    redis::Config cfg;
    cfg.Address = addr;
    c.set(cfg);
    auto r = redis::Client::New(cfg);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos) << c.name;
  }
}

TEST_F(RedisCache, ConnectionClosedByTheServerIsReplacedOnTheNextCall) {
  // The server closes idle connections (its time-out) the way CLIENT KILL does.
  auto id = client->Do({"CLIENT", "ID"});
  ASSERT_TRUE(id.ok());
  auto other = Connect();
  ASSERT_TRUE(other);
  auto killed = other->Do({"CLIENT", "KILL", "ID", std::to_string(id->integer)});
  ASSERT_TRUE(killed.ok());
  ASSERT_EQ(killed->integer, 1);
  auto pong = client->Do({"PING"});
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_EQ(pong->str, "PONG");
}

TEST_F(RedisCache, ReadTimeOutSaysTheOutcomeIsUnknownAndTheNextCallReconnects) {
  redis::Config cfg;
  cfg.Address = std::getenv("KWIL_TEST_REDIS_ADDR");
  cfg.ReadTimeout = 200ms;
  auto c = redis::Client::New(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto blocked = (*c)->Do({"BLPOP", "t:reconnect:nothing", "5"});
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().Message().find("BLPOP: connection lost, so whether the command took effect is unknown"),
            std::string::npos)
      << blocked.error().Message();
  auto pong = (*c)->Do({"PING"});
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_EQ(pong->str, "PONG");
}

TEST_F(RedisCache, ServerRestartAndOutage) {
  std::string why;
  auto server = testsupport::OwnRedis::Start(&why);
  ASSERT_TRUE(server) << why;
  redis::Config cfg;
  cfg.Address = server->Address();
  cfg.Db = 1;
  cfg.DialTimeout = 1s;
  auto c = redis::Client::New(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE((*c)->Do({"SET", "k", "before"}).ok());

  // Restarted: the next call reconnects, to the same database.
  ASSERT_FALSE(server->Restart());
  auto set = (*c)->Do({"SET", "k", "after"});
  ASSERT_TRUE(set.ok()) << set.error().Message();
  redis::Config db1 = cfg;
  auto check = redis::Client::New(db1);
  ASSERT_TRUE(check.ok());
  EXPECT_EQ((*check)->Do({"GET", "k"})->str, "after");

  // Down: calls fail with the connection's error (bounded attempts), then recover.
  server->Kill();
  auto down = (*c)->Do({"PING"});
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().Message().find(server->Address() + ": connect:"), std::string::npos)
      << down.error().Message();
  ASSERT_FALSE(server->Restart());
  auto pong = (*c)->Do({"PING"});
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_EQ(pong->str, "PONG");
}

TEST(RedisConfig, TimeOutsRoundUpToMicrosecondsAndNegativesAreRefused) {
  struct Case {
    redis::Duration d;
    long sec, usec;
  };
  const Case cases[] = {
      {redis::Duration(0), 0, 0},       {redis::Duration(1), 0, 1},         {redis::Duration(500), 0, 1},
      {redis::Duration(1000), 0, 1},    {redis::Duration(1500), 0, 2},      {2s, 2, 0},
      {1s + redis::Duration(1), 1, 1},  {redis::Duration(-5), 0, 0},
  };
  for (const Case& c : cases) {
    const timeval tv = redis::SocketTimeout(c.d);
    EXPECT_EQ(tv.tv_sec, c.sec) << c.d.count();
    EXPECT_EQ(tv.tv_usec, c.usec) << c.d.count();
  }
  for (const char* key : {"dialTimeout", "readTimeout", "writeTimeout"}) {
    redis::Config cfg;
    cfg.Address = "127.0.0.1:1";
    redis::MapNode(conf::Value{{key, "-5s"}}, cfg);
    auto r = redis::Client::New(cfg);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_NE(r.error().Message().find(std::string(key) + " must not be negative"), std::string::npos)
        << r.error().Message();
  }
}

TEST(RedisConfig, MapsKeysLooselyAndIgnoresTheRest) {
  const conf::Value node = conf::Value::parse(R"({
    "Address": "h:1", "DB": "3", "user": "u", "pass": "p", "max_idle": 5,
    "dialTimeout": "2s", "readTimeout": 1500, "writeTimeout": "bad", "tls": false,
    "sentinel_pass": "sp", "unknown": 1, "protocol": [1]})");
  redis::Config cfg;
  redis::MapNode(node, cfg);
  EXPECT_EQ(cfg.Address, "h:1");
  EXPECT_EQ(cfg.Db, 3);
  EXPECT_EQ(cfg.User, "u");
  EXPECT_EQ(cfg.Pass, "p");
  EXPECT_EQ(cfg.MaxIdle, 5);
  EXPECT_EQ(cfg.SentinelPass, "sp");
  EXPECT_EQ(cfg.DialTimeout, std::chrono::seconds(2));
  EXPECT_EQ(cfg.ReadTimeout, std::chrono::nanoseconds(1500));
  EXPECT_EQ(cfg.WriteTimeout, redis::Config{}.WriteTimeout);
  EXPECT_EQ(cfg.Protocol, 0);
}

}  // namespace
