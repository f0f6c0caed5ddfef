// A Cluster changing under its clients, on nodes of the test's own: a slot migrated back and
// forth (CLUSTER SETSLOT and MIGRATE) while threads write and read its keys (ASK and MOVED
// followed, no wrong answer, no error) or while the cache counts them (each key counted once),
// a primary killed (its slots fail with an error naming it, the others keep working, and its
// slots work again once it is back), and a primary with a replica killed (its slots are
// served by the promoted replica within moments of the promotion).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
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

  // Two primaries, a client of them, and the slot every key "{m}..." is in (they hash "m")
  // with the primary that has it at first and the other.
  struct TwoPrimaries {
    std::unique_ptr<testsupport::OwnCluster> cluster;
    std::shared_ptr<redis::Client> client;
    int slot = redis::KeySlot("{m}");
    size_t home = 0, away = 1;
  };
  TwoPrimaries StartTwoPrimaries() {
    TwoPrimaries t;
    std::string why;
    t.cluster = testsupport::OwnCluster::Start(2, 0, &why);
    EXPECT_TRUE(t.cluster) << why;
    if (!t.cluster) return t;
    t.client = Connect(*t.cluster);
    t.home = t.cluster->InitialOwner(t.slot);
    t.away = 1 - t.home;
    return t;
  }
};

// Moves `slot` from node `from` to node `to`, `batch` keys at a time, as an operator's tool
// would (each node spoken to directly, as one server).
void MigrateSlot(testsupport::OwnCluster& c, int slot, size_t from, size_t to, int batch = 5) {
  auto direct = [&](size_t i) {
    redis::Config cfg;
    cfg.Address = c.node(i).Address();
    auto client = redis::Client::New(cfg);
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return client.ok() ? *client : nullptr;
  };
  auto src = direct(from), dst = direct(to);
  ASSERT_TRUE(src && dst);
  auto ok = [](const base::Result<redis::Reply>& r) { return r.ok() && !r->IsError(); };
  const std::string s = std::to_string(slot);
  ASSERT_TRUE(ok(dst->Do({"CLUSTER", "SETSLOT", s, "IMPORTING", c.id(from)})));
  ASSERT_TRUE(ok(src->Do({"CLUSTER", "SETSLOT", s, "MIGRATING", c.id(to)})));
  for (;;) {
    auto keys = src->Do({"CLUSTER", "GETKEYSINSLOT", s, std::to_string(batch)});
    ASSERT_TRUE(ok(keys));
    if (keys->elements.empty()) break;
    std::vector<std::string> args{"MIGRATE", "127.0.0.1", std::to_string(c.node(to).port()), "", "0", "5000", "KEYS"};
    for (const redis::Reply& k : keys->elements) args.push_back(k.str);
    auto moved = src->Do(args);
    ASSERT_TRUE(ok(moved) && moved->str == "OK") << (moved.ok() ? moved->str : moved.error().Message());
    std::this_thread::sleep_for(10ms);  // callers meet the half-moved slot (ASK)
  }
  ASSERT_TRUE(ok(dst->Do({"CLUSTER", "SETSLOT", s, "NODE", c.id(to)})));
  ASSERT_TRUE(ok(src->Do({"CLUSTER", "SETSLOT", s, "NODE", c.id(to)})));
}

TEST_F(RedisClusterFaults, SlotMigratedWhileKeysAreWrittenAndRead) {
  TwoPrimaries t = StartTwoPrimaries();
  ASSERT_TRUE(t.client);
  auto a = redis::NewCacheAdapter(t.client, "");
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
  MigrateSlot(*t.cluster, t.slot, t.home, t.away);
  std::this_thread::sleep_for(50ms);
  MigrateSlot(*t.cluster, t.slot, t.away, t.home);
  std::this_thread::sleep_for(50ms);
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(failed.load(), 0) << firstProblem;
  EXPECT_EQ(wrong.load(), 0) << firstProblem;
  const redis::ClientStats s = t.client->Stats();
  EXPECT_GT(s.moved, 0u);
  EXPECT_GT(s.asked, 0u);
  EXPECT_EQ(*a->Size(), size_t{kKeys});
}

// Counting scans each primary in turn: a key moved from one scanned to one not yet scanned
// is met on both, and is still counted once.
TEST_F(RedisClusterFaults, SizeCountsEachKeyOnceWhileItsSlotMoves) {
  TwoPrimaries t = StartTwoPrimaries();
  ASSERT_TRUE(t.client);
  auto a = redis::NewCacheAdapter(t.client, "");
  constexpr size_t kKeys = 1000;
  std::vector<std::vector<std::string>> sets;
  for (size_t i = 0; i < kKeys; ++i) sets.push_back({"SET", "{m}" + std::to_string(i), "v"});
  ASSERT_TRUE(t.client->DoAll(sets).ok());
  ASSERT_EQ(*a->Size(), kKeys);

  std::atomic<bool> stop{false};
  std::atomic<int> counts{0};
  std::atomic<size_t> most{0};
  std::string problem;
  std::thread counter([&] {
    while (!stop) {
      auto n = a->Size();
      if (!n.ok()) {
        problem = n.error().Message();
        return;
      }
      counts++;
      size_t seen = most.load();
      while (*n > seen && !most.compare_exchange_weak(seen, *n)) {
      }
    }
  });
  // Both ways: one of them goes from the primary scanned first to the other.
  MigrateSlot(*t.cluster, t.slot, t.home, t.away, 100);
  MigrateSlot(*t.cluster, t.slot, t.away, t.home, 100);
  stop = true;
  counter.join();
  EXPECT_EQ(problem, "");
  EXPECT_GT(counts.load(), 10);
  EXPECT_LE(most.load(), kKeys) << "a key counted twice";
  EXPECT_EQ(*a->Size(), kKeys);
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

// The replica is promoted once the others have marked the primary failed; the client, whose
// calls to the dead primary fail, learns the slot map again and follows its slots there.
TEST_F(RedisClusterFaults, FailedOverPrimarysSlotsAreServedSoonAfterThePromotion) {
  std::string why;
  auto cluster = testsupport::OwnCluster::Start(3, 1, &why);
  ASSERT_TRUE(cluster) << why;
  auto client = Connect(*cluster);
  ASSERT_TRUE(client);
  auto a = redis::NewCacheAdapter(client, "");
  // A key on primary 1, whose replica is node 4; only its slot is used, so that nothing but
  // the failed calls can make the client learn the map again.
  std::string key;
  for (int i = 0; key.empty(); ++i) {
    if (cluster->InitialOwner(redis::KeySlot("k" + std::to_string(i))) == 1) key = "k" + std::to_string(i);
  }
  ASSERT_FALSE(a->Set(key, "before", cache::Duration{0}));
  cluster->node(1).Kill();

  auto promotedNow = [&] {
    auto role = cluster->node(4).Cli({"role"});
    return role.ok() && role->starts_with("master");
  };
  std::optional<Clock::time_point> promoted, served;
  base::Error last;
  for (auto end = Clock::now() + 30s; !served && Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (!promoted && promotedNow()) promoted = Clock::now();
    if (!(last = a->Set(key, "after", cache::Duration{0}))) served = Clock::now();
  }
  ASSERT_TRUE(served) << "never served again: " << last.Message();
  ASSERT_TRUE(promoted || promotedNow());
  if (promoted) {
    EXPECT_LT(*served - *promoted, 2s) << "served "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(*served - *promoted).count()
                                       << " ms after the promotion";
  }
  EXPECT_EQ(cluster->node(4).Cli({"get", key}).value(), "after");
}

}  // namespace
