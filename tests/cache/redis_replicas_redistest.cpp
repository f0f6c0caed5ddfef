// Replica reads (slaveOnly) under Sentinel and in a Cluster: writes reach the primary, reads
// are served by replicas (counted by the replicas themselves), and values written show up
// there once replicated.
#include <gtest/gtest.h>

#include <thread>

#include "platform/redis/cache_adapter.h"
#include "platform/redis/redis.h"
#include "tests/support/redis_modes.h"

namespace {

using namespace std::chrono_literals;

// GET calls a server has served, from its INFO commandstats.
int64_t GetCalls(redis::Client& c, const std::string& address) {
  auto info = c.DoOn(address, {"INFO", "commandstats"});
  if (!info.ok() || !info->IsText()) return -1;
  const size_t at = info->str.find("cmdstat_get:calls=");
  return at == std::string::npos ? 0 : std::stoll(info->str.substr(at + 18));
}

// A value written through `a` is read back through it within a few seconds (replication).
bool ReadsBack(cache::Adapter& a, const std::string& key, const std::string& value) {
  for (int i = 0; i < 200; ++i) {
    auto got = a.Get(key);
    if (got.ok() && got->value_or("") == value) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RedisReplicaReads : public ::testing::TestWithParam<const char*> {};

TEST_P(RedisReplicaReads, WritesGoToThePrimaryAndReadsToReplicas) {
  const bool sentinel = std::string(GetParam()) == "sentinel";
  redis::Config cfg = sentinel ? testsupport::SentinelRedis() : testsupport::ClusterRedis();
  if (cfg.Address.empty()) GTEST_SKIP() << "the servers of this mode are not running";
  cfg.SlaveOnly = true;
  auto client = redis::Client::New(cfg);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto& c = **client;

  // The replicas: ROLE of each primary lists them.
  auto primaries = c.Primaries();
  ASSERT_TRUE(primaries.ok());
  std::vector<std::string> replicas;
  for (const std::string& p : *primaries) {
    auto role = c.DoOn(p, {"ROLE"});
    ASSERT_TRUE(role.ok() && role->elements.size() == 3) << p;
    for (const redis::Reply& r : role->elements[2].elements) replicas.push_back(r.elements[0].str + ":" + r.elements[1].str);
  }
  ASSERT_FALSE(replicas.empty());
  int64_t before = 0;
  for (const std::string& r : replicas) {
    const int64_t n = GetCalls(c, r);
    ASSERT_GE(n, 0) << r << " is not a server the client reads from";
    before += n;
  }

  auto a = redis::NewCacheAdapter(*client, std::string("t:replicas:") + GetParam() + ":");
  constexpr int kKeys = 20;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_FALSE(a->Set("k" + std::to_string(i), "v" + std::to_string(i), cache::Duration{0}));
  }
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_TRUE(ReadsBack(*a, "k" + std::to_string(i), "v" + std::to_string(i))) << i;
  }
  int64_t after = 0;
  for (const std::string& r : replicas) after += GetCalls(c, r);
  EXPECT_GE(after - before, kKeys) << "reads were served by the primaries";
  ASSERT_FALSE(a->Clear());
  EXPECT_EQ(*a->Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, RedisReplicaReads, ::testing::Values("sentinel", "cluster"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
