// A Cluster changing under its clients, on nodes of the test's own: a slot migrated back and
// forth (CLUSTER SETSLOT and MIGRATE) while threads write and read its keys (ASK and MOVED
// followed, no wrong answer, no error), and a primary killed (its slots fail with an error
// naming it, the others keep working, and its slots work again once it is back).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/redis/cache_adapter.h"
#include "platform/redis/redis.h"
#include "platform/redis/slot.h"
#include "tests/support/own_redis.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RedisClusterFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KWIL_TEST_REDIS_ADDR")) GTEST_SKIP() << "KWIL_TEST_REDIS_ADDR not set";
  }

  std::shared_ptr<redis::Client> Connect(testsupport::OwnCluster& c) {
    redis::Config cfg;
    cfg.Address = c.Seeds();
    cfg.DialTimeout = cfg.ReadTimeout = cfg.WriteTimeout = 500ms;
    auto client = redis::Client::New(cfg);
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return client.ok() ? *client : nullptr;
  }
};

// Moves `slot` from node `from` to node `to`, a few keys at a time, as an operator's tool
// would.
void MigrateSlot(testsupport::OwnCluster& c, int slot, size_t from, size_t to) {
  const std::string s = std::to_string(slot);
  ASSERT_TRUE(c.node(to).Cli({"cluster", "setslot", s, "importing", c.id(from)}).ok());
  ASSERT_TRUE(c.node(from).Cli({"cluster", "setslot", s, "migrating", c.id(to)}).ok());
  for (;;) {
    auto keys = c.node(from).Cli({"cluster", "getkeysinslot", s, "5"});
    ASSERT_TRUE(keys.ok());
    if (keys->empty()) break;
    std::vector<std::string> args{"migrate", "127.0.0.1", std::to_string(c.node(to).port()), "", "0", "5000", "keys"};
    for (const std::string& k : testsupport::Lines(*keys)) args.push_back(k);
    auto moved = c.node(from).Cli(args);
    ASSERT_TRUE(moved.ok() && *moved == "OK") << (moved.ok() ? *moved : moved.error().Message());
    std::this_thread::sleep_for(10ms);  // callers meet the half-moved slot (ASK)
  }
  ASSERT_TRUE(c.node(to).Cli({"cluster", "setslot", s, "node", c.id(to)}).ok());
  ASSERT_TRUE(c.node(from).Cli({"cluster", "setslot", s, "node", c.id(to)}).ok());
}

TEST_F(RedisClusterFaults, SlotMigratedWhileKeysAreWrittenAndRead) {
  std::string why;
  auto cluster = testsupport::OwnCluster::Start(2, 0, &why);
  ASSERT_TRUE(cluster) << why;
  auto client = Connect(*cluster);
  ASSERT_TRUE(client);
  auto a = redis::NewCacheAdapter(client, "");
  // Every key of the test in one slot: "{m}..." hashes "m".
  const int slot = redis::KeySlot("{m}");
  const size_t home = cluster->InitialOwner(slot), away = 1 - home;
  constexpr int kKeys = 40;
  for (int i = 0; i < kKeys; ++i) ASSERT_FALSE(a->Set("{m}" + std::to_string(i), "0", cache::Duration{0}));

  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, failed{0}, wrong{0};
  std::string firstProblem;
  std::mutex problemMu;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(problemMu);
    if (firstProblem.empty()) firstProblem = what;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 1; !stop; ++n) {
        for (int i = t; i < kKeys; i += 4) {
          const std::string key = "{m}" + std::to_string(i), value = std::to_string(n);
          calls++;
          if (base::Error err = a->Set(key, value, cache::Duration{0})) {
            failed++;
            note(err.Message());
            continue;
          }
          auto got = a->Get(key);
          if (!got.ok()) {
            failed++;
            note(got.error().Message());
          } else if (got->value_or("") != value) {
            wrong++;
            note(key + " read " + got->value_or("nothing") + " after writing " + value);
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  MigrateSlot(*cluster, slot, home, away);
  std::this_thread::sleep_for(50ms);
  MigrateSlot(*cluster, slot, away, home);
  std::this_thread::sleep_for(50ms);
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(failed.load(), 0) << firstProblem;
  EXPECT_EQ(wrong.load(), 0) << firstProblem;
  const redis::ClientStats s = client->Stats();
  EXPECT_GT(s.moved, 0u);
  EXPECT_GT(s.asked, 0u);
  EXPECT_EQ(*a->Size(), size_t{kKeys});
}

TEST_F(RedisClusterFaults, KilledPrimaryFailsItsSlotsOnly) {
  std::string why;
  auto cluster = testsupport::OwnCluster::Start(3, 0, &why, {"--cluster-require-full-coverage", "no"});
  ASSERT_TRUE(cluster) << why;
  auto client = Connect(*cluster);
  ASSERT_TRUE(client);
  auto a = redis::NewCacheAdapter(client, "");
  // A key on each primary.
  std::vector<std::string> keyOf(3);
  for (int i = 0; keyOf[0].empty() || keyOf[1].empty() || keyOf[2].empty(); ++i) {
    const std::string k = "k" + std::to_string(i);
    std::string& slot = keyOf[cluster->InitialOwner(redis::KeySlot(k))];
    if (slot.empty()) slot = k;
  }
  for (const std::string& k : keyOf) ASSERT_FALSE(a->Set(k, "v", cache::Duration{0}));

  cluster->node(1).Kill();
  const std::string dead = cluster->node(1).Address();
  for (auto wait : {0ms, 1500ms}) {  // at once, and after the others have marked it failed
    std::this_thread::sleep_for(wait);
    const auto start = Clock::now();
    base::Error err = a->Set(keyOf[1], "w", cache::Duration{0});
    ASSERT_TRUE(err);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_NE(err.Message().find("slot " + std::to_string(redis::KeySlot(keyOf[1]))), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find(dead), std::string::npos) << err.Message();
    for (size_t i : {size_t{0}, size_t{2}}) {
      EXPECT_FALSE(a->Set(keyOf[i], "w", cache::Duration{0})) << keyOf[i];
      EXPECT_EQ(a->Get(keyOf[i])->value_or(""), "w");
    }
    // Counting needs every primary: it fails, naming the one that is down.
    auto size = a->Size();
    ASSERT_FALSE(size.ok());
    EXPECT_NE(size.error().Message().find(dead), std::string::npos) << size.error().Message();
  }

  ASSERT_FALSE(cluster->node(1).Restart());
  base::Error err;
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    if (!(err = a->Set(keyOf[1], "back", cache::Duration{0}))) break;
  }
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(a->Get(keyOf[1])->value_or(""), "back");
}

}  // namespace
