// The Redis cache storage in every mode of the client (one server, protocol 3, TLS, Sentinel,
// Cluster), and the single-server client's connection handling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/redis/cache_adapter.h"
#include "platform/redis/redis.h"
#include "platform/redis/slot.h"
#include "tests/support/own_redis.h"
#include "tests/support/redis_modes.h"

namespace {

using namespace std::chrono_literals;

// Runs each test once per mode, with a client made anew in SetUp and a key prefix built from the
// mode and the test's name. The prefix is the same in each run, so keys left by an interrupted run
// can still be there.
class RedisCacheModes : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    mode = testsupport::RedisModeNamed(GetParam());
    // Skipping in SetUp returns from it and keeps the test body from running, so the body can rely
    // on `client` being set.
    if (mode.name.empty()) GTEST_SKIP() << "the servers of this mode are not running";
    auto c = redis::Client::New(mode.cfg);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client = *c;
    // Tests run at once against the same servers: each has keys of its own.
    prefix = "t:" + mode.name + ":" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
  }
  testsupport::RedisMode mode;
  std::shared_ptr<redis::Client> client;
  std::string prefix;
};

TEST_P(RedisCacheModes, SetGetExpiryAndClearOfOwnKeysOnly) {
  const std::string other = prefix + "other:key";
  ASSERT_FALSE(client->Do({"SET", other, "x"}).error());
  // The star is an ordinary character of the key here, although Redis patterns treat it as a
  // wildcard; the plain GET further down reads the entry under exactly this name.
  auto a = redis::NewCacheAdapter(client, prefix + "cache*:");
  // Removes what an interrupted earlier run may have left, since the size check below expects
  // exact counts.
  ASSERT_FALSE(a->Clear());
  ASSERT_FALSE(a->Set("k", "v", cache::Duration{0}));
  ASSERT_FALSE(a->Set("short", "s", 300ms));
  const auto pttl = client->Do({"PTTL", prefix + "cache*:short"});
  // At most 300 ms left, or gone already on a slow machine; never -1 (no expiry).
  EXPECT_TRUE(pttl->integer == -2 || (pttl->integer > 0 && pttl->integer <= 300)) << pttl->integer;
  EXPECT_EQ(a->Get("k")->value_or(""), "v");
  EXPECT_EQ(client->Do({"GET", prefix + "cache*:k"})->str, "v");
  bool expired = false;
  // Polls for up to 5 s instead of sleeping once for 300 ms, so a slow server delays the test
  // without failing it.
  for (auto end = std::chrono::steady_clock::now() + 5s; !expired && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    expired = !*a->Contains("short");
  }
  EXPECT_TRUE(expired);
  EXPECT_FALSE(a->Get("missing")->has_value());
  // Only "k" is left: "short" has expired, and the other key lies outside the adapter's prefix.
  EXPECT_EQ(*a->Size(), 1u);
  ASSERT_FALSE(a->Remove("k"));
  EXPECT_FALSE(*a->Contains("k"));
  ASSERT_FALSE(a->Set("k", "again", cache::Duration{0}));
  ASSERT_FALSE(a->Clear());
  EXPECT_EQ(*a->Size(), 0u);
  // The foreign key has survived both calls of Clear.
  EXPECT_EQ(client->Do({"GET", other})->str, "x");
  (void)client->Do({"DEL", other});
}

TEST_P(RedisCacheModes, TimeToLiveBeyondRedisRangeSaturates) {
  auto a = redis::NewCacheAdapter(client, prefix);
  for (const cache::Duration ttl : {cache::Duration::max(), cache::Duration(int64_t{1} << 62),
                                    std::chrono::duration_cast<cache::Duration>(std::chrono::years(300))}) {
    ASSERT_FALSE(a->Set("long", "v", ttl)) << ttl.count();
    EXPECT_EQ(a->Get("long")->value_or(""), "v");
    // 2^40 ms is about 35 years. The expiry may be cut to what Redis accepts but must stay far
    // ahead, and -1, the answer for a key without expiry, would fail too.
    EXPECT_GT(client->Do({"PTTL", prefix + "long"})->integer, int64_t{1} << 40);
  }
  ASSERT_FALSE(a->Clear());
}

// Keys spread over every slot range (every Cluster primary), binary values, and more keys
// than one DEL or one SCAN page takes.
TEST_P(RedisCacheModes, ManyKeysOnEveryPrimaryAreCountedAndCleared) {
  auto a = redis::NewCacheAdapter(client, prefix);
  // The explicit length keeps the NUL in the middle, where a plain C string would end; the tenth
  // byte is the literal's closing NUL. CR LF, $ and * also have meaning in the Redis protocol, so
  // the value must travel by length and not by delimiter.
  const std::string binary("a\r\nb\0c$*\xff", 10);
  constexpr int kKeys = 700;
  for (int i = 0; i < kKeys; ++i) ASSERT_FALSE(a->Set("k" + std::to_string(i), binary + std::to_string(i), cache::Duration{0}));
  // In a Cluster the braces make "tag" alone decide the slot, where the other keys are hashed
  // whole.
  ASSERT_FALSE(a->Set("{tag}same-slot", "t", cache::Duration{0}));
  // 700 numbered keys plus the tagged one; a Cluster's count has to add up the shares of its
  // primaries.
  EXPECT_EQ(*a->Size(), size_t{kKeys} + 1);
  EXPECT_EQ(a->Get("k123")->value_or(""), binary + "123");
  ASSERT_FALSE(a->Clear());
  EXPECT_EQ(*a->Size(), 0u);
  EXPECT_FALSE(*a->Contains("k0"));
}

// Eight threads share one client, each with ten keys of its own, so a thread must read back what
// it has just written. Thread 3 at i = 27 writes "3027" to key "3:7"; any other value there means
// that answers went to the wrong caller.
TEST_P(RedisCacheModes, ConcurrentCallersEachGetTheirOwnAnswers) {
  auto a = redis::NewCacheAdapter(client, prefix);
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i % 10);
        const std::string value = std::to_string(t * 1000 + i);
        // Set returns its error directly, true on failure, whereas Get returns a result that is
        // asked with ok().
        if (a->Set(key, value, cache::Duration{0})) failed++;
        auto got = a->Get(key);
        if (!got.ok()) failed++;
        else if (got->value_or("") != value) wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_FALSE(a->Clear());
}

// The mode's name becomes the suffix of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Modes, RedisCacheModes, ::testing::ValuesIn(testsupport::RedisModeNames()),
                         [](const auto& info) { return info.param; });

// Fixture for the tests with a single server. The skip applies to the whole fixture, so the tests
// that start servers of their own also need the variable set.
class RedisCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KWIL_TEST_REDIS_ADDR")) GTEST_SKIP() << "KWIL_TEST_REDIS_ADDR not set";
    auto c = redis::Client::New(testsupport::SingleRedis());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client = *c;
  }
  std::shared_ptr<redis::Client> client;
};

TEST_F(RedisCache, ConnectionClosedByTheServerIsReplacedOnTheNextCall) {
  // The server closes idle connections (its time-out) the way CLIENT KILL does.
  auto id = client->Do({"CLIENT", "ID"});
  ASSERT_TRUE(id.ok());
  auto other = redis::Client::New(testsupport::SingleRedis());
  ASSERT_TRUE(other.ok());
  // Sent through a second client, so the first one gets no hint that its connection is gone. The
  // reply counts the connections closed, and 1 proves that the kill hit its target.
  auto killed = (*other)->Do({"CLIENT", "KILL", "ID", std::to_string(id->integer)});
  ASSERT_TRUE(killed.ok());
  ASSERT_EQ(killed->integer, 1);
  // The first client discovers the loss during this call and has to replace the connection without
  // the caller seeing an error.
  auto pong = client->Do({"PING"});
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_EQ(pong->str, "PONG");
}

TEST_F(RedisCache, ReadTimeOutSaysTheOutcomeIsUnknownAndTheNextCallReconnects) {
  redis::Config cfg = testsupport::SingleRedis();
  cfg.ReadTimeout = 200ms;
  auto c = redis::Client::New(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Would block for 5 s on a list that nobody fills, so the client's 200 ms read time-out strikes
  // first.
  auto blocked = (*c)->Do({"BLPOP", "t:reconnect:nothing", "5"});
  ASSERT_FALSE(blocked.ok());
  // The command had already been sent, so the client cannot tell whether it ran; repeating it
  // silently could run it twice.
  EXPECT_NE(blocked.error().Message().find("BLPOP: connection lost, so whether the command took effect is unknown"),
            std::string::npos)
      << blocked.error().Message();
  // Replies arrive in the order of the commands, so on the old connection the next one would
  // belong to BLPOP. PONG shows that a new connection is in use.
  auto pong = (*c)->Do({"PING"});
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_EQ(pong->str, "PONG");
}

TEST_F(RedisCache, ProtocolThreeRepliesKeepTheirKinds) {
  redis::Config cfg = testsupport::SingleRedis();
  // Under protocol 2 the hash would come back as a flat array and the score as a string, so the
  // kinds checked below exist only with protocol 3.
  cfg.Protocol = 3;
  auto c = redis::Client::New(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const std::string h = "t:resp3:hash";
  ASSERT_TRUE((*c)->Do({"HSET", h, "f", "v"}).ok());
  auto map = (*c)->Do({"HGETALL", h});
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->type, redis::Reply::Type::kMap);
  // One pair takes two elements, the field at 0 and its value at 1.
  ASSERT_EQ(map->elements.size(), 2u);
  EXPECT_EQ(map->elements[1].str, "v");
  auto d = (*c)->Do({"ZINCRBY", "t:resp3:z", "1.5", "m"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->type, redis::Reply::Type::kDouble);
  auto nil = (*c)->Do({"GET", "t:resp3:missing"});
  ASSERT_TRUE(nil.ok());
  EXPECT_EQ(nil->type, redis::Reply::Type::kNil);
  (void)(*c)->Do({"DEL", h, "t:resp3:z"});
}

TEST_F(RedisCache, ServerRestartAndOutage) {
  std::string why;
  auto server = testsupport::OwnRedis::Start(&why);
  ASSERT_TRUE(server) << why;
  redis::Config cfg;
  cfg.Address = server->Address();
  // A new connection starts in database 0, so a reconnect has to select database 1 again.
  cfg.Db = 1;
  cfg.DialTimeout = 1s;
  auto c = redis::Client::New(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE((*c)->Do({"SET", "k", "before"}).ok());

  // Restarted: the next call reconnects, to the same database.
  ASSERT_FALSE(server->Restart());
  auto set = (*c)->Do({"SET", "k", "after"});
  ASSERT_TRUE(set.ok()) << set.error().Message();
  // A fresh client reads database 1 independently. Had the first client written to database 0
  // after its reconnect, "after" would not be found here.
  auto check = redis::Client::New(cfg);
  ASSERT_TRUE(check.ok());
  EXPECT_EQ((*check)->Do({"GET", "k"})->str, "after");

  // Down: calls fail with the connection's error (bounded attempts), then recover.
  server->Kill();
  auto down = (*c)->Do({"PING"});
  ASSERT_FALSE(down.ok());
  // The message must name the address and the step that failed, which tells an outage from an
  // error the server replied with.
  EXPECT_NE(down.error().Message().find(server->Address() + ": connect:"), std::string::npos)
      << down.error().Message();
  ASSERT_FALSE(server->Restart());
  // The failed call must not leave the client unusable once the server is back.
  auto pong = (*c)->Do({"PING"});
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_EQ(pong->str, "PONG");
}

// An error reply made an error by the cache names the server that gave it.
TEST_F(RedisCache, ErrorRepliesNameTheServer) {
  std::string why;
  // A server full: it answers a new connection with an error and closes it.
  testsupport::OwnRedis::Options full;
  // Leaves room for a single client connection, so whoever holds it shuts out the others.
  full.args = {"--maxclients", "1"};
  auto server = testsupport::OwnRedis::Start(&why, full);
  ASSERT_TRUE(server) << why;
  redis::Config cfg;
  cfg.Address = server->Address();
  auto c = redis::Client::New(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto a = redis::NewCacheAdapter(*c, "");
  ASSERT_TRUE((*c)->Do({"QUIT"}).ok());  // its one connection is given up...
  auto other = redis::Client::New(cfg);   // ...and taken by another client
  // The server may still count the first connection for a moment after answering QUIT, so the
  // second client tries again for up to 5 s.
  for (auto end = std::chrono::steady_clock::now() + 5s; !other.ok() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    other = redis::Client::New(cfg);
  }
  ASSERT_TRUE(other.ok()) << other.error().Message();
  // The adapter's client has to connect again for this call and meets the full server.
  base::Error refused = a->Set("k", "v", cache::Duration{0});
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("redis " + server->Address() + ": SET: ERR max number of clients reached"),
            std::string::npos)
      << refused.Message();

  // A Cluster whose slot of the key is served by nobody.
  auto cluster = testsupport::OwnCluster::Start(1, 0, &why);
  ASSERT_TRUE(cluster) << why;
  redis::Config clustered;
  clustered.Address = cluster->Seeds();
  clustered.Cluster = true;
  auto cc = redis::Client::New(clustered);
  ASSERT_TRUE(cc.ok()) << cc.error().Message();
  // With an empty prefix the key is sent as plain "k", so the slot computed below is the one that
  // Get asks for.
  auto ca = redis::NewCacheAdapter(*cc, "");
  // Takes just the slot of "k" away from the node, which then answers CLUSTERDOWN for that key.
  ASSERT_TRUE(cluster->node(0).Cli({"cluster", "delslots", std::to_string(redis::KeySlot("k"))}).ok());
  auto got = ca->Get("k");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("redis " + cluster->node(0).Address() + ": GET: CLUSTERDOWN"), std::string::npos)
      << got.error().Message();
}

}  // namespace
