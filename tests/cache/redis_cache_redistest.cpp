#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/redis/cache_adapter.h"
#include "platform/redis/redis.h"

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
