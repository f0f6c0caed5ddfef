// Redis mode: the executable end to end, and the start-up steps in this process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/kwil/kwil.h"
#include "tests/support/subprocess.h"

namespace {

// Tests here need a running Redis server and are skipped without one. A skip in SetUp also keeps
// the test body from running, which is why the bodies can use the address variable without
// checking it for null.
class RedisMode : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("KWIL_TEST_REDIS_ADDR");
    if (!addr) GTEST_SKIP() << "KWIL_TEST_REDIS_ADDR not set";
    cfg.Write("config.yaml", std::string("redis:\n  kwil:\n    address: \"") + addr + "\"\n    db: 1\n");
  }
  testsupport::TempDir cfg;
};

TEST_F(RedisMode, ExecutableReportsRedisMode) {
  auto r = testsupport::Run({testsupport::BinPath("config-service-check"), {}, {{"KWIL_CONFIG_PATH", cfg.path()}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[DEBU] 是否缓存模式: true\n"), std::string::npos) << r.out;
}

TEST_F(RedisMode, NodeReachableFromEveryFormat) {
  const std::string addr = std::getenv("KWIL_TEST_REDIS_ADDR");
  // Each text puts the address at the same place, redis.kwil.address. The two INI cases split the
  // path differently: a dotted section name with a plain key, and a plain section with a dotted
  // key.
  const std::pair<const char*, std::string> files[] = {
      {"config.ini", "[redis.kwil]\naddress = " + addr + "\ndb = 1\n"},
      {"config.ini", "[redis]\nkwil.address = " + addr + "\n"},
      {"config.properties", "redis.kwil.address = " + addr + "\n"},
      {"config.toml", "[redis.kwil]\naddress = \"" + addr + "\"\n"},
      {"config.json", "{\"redis\": {\"kwil\": {\"address\": \"" + addr + "\"}}}"},
  };
  for (const auto& [name, text] : files) {
    // A new directory for each case leaves the executable one configuration file to find, so an
    // earlier format cannot supply the address.
    testsupport::TempDir dir;
    dir.Write(name, text);
    auto r = testsupport::Run({testsupport::BinPath("config-service-check"), {}, {{"KWIL_CONFIG_PATH", dir.path()}}});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_NE(r.out.find("[DEBU] 是否缓存模式: true\n"), std::string::npos) << name << ": " << text << r.out;
  }
}

TEST_F(RedisMode, CacheManagerStoresInRedisAndCacheEPSInMemory) {
  // These steps run in the test process, so the variable has to be in its own environment before
  // Init loads the configuration; InitValues and InitRuntime then build on what was loaded.
  setenv("KWIL_CONFIG_PATH", cfg.path().c_str(), 1);
  conf::TEST_Reset();
  kwilconfig::Init();
  kwil::InitValues();
  kwil::InitRuntime();
  // Fatal checks, because the lines below dereference the Redis client.
  ASSERT_TRUE(kwil::IsRedisMode);
  ASSERT_TRUE(kwil::Redis);
  EXPECT_FALSE(kwil::CacheManager->InMemory());
  EXPECT_TRUE(kwil::CacheEPS->InMemory());
  ASSERT_FALSE(kwil::CacheManager->Set("probe", "42"));
  // Reads the key back with a raw command and the cache prefix, going round the cache manager. A
  // manager that kept the value in memory would pass a Get of its own but not this.
  auto seen = kwil::Redis->Do({"GET", std::string(kwil::kRedisCachePrefix) + "probe"});
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->str, "42");
  ASSERT_FALSE(kwil::CacheManager->Clear());
  // Contains gives a result object, hence the dereference; after Clear the key must be gone.
  EXPECT_FALSE(*kwil::CacheManager->Contains("probe"));
}

// The node's keys may stay out of the file, the secrets above all: their environment
// variables supply them, and no output shows a password.
TEST(RedisModeSecrets, KeysComeFromTheEnvironmentAndPasswordsAreNeverPrinted) {
  const char* sentinels = std::getenv("KWIL_TEST_REDIS_SENTINELS");
  if (sentinels == nullptr) GTEST_SKIP() << "the sentinels are not running";
  // The sentinel variables are set as a group: once the first is present, the others are read
  // without a check.
  const std::string dataPass = std::getenv("KWIL_TEST_REDIS_DATA_PASS");
  const std::string sentinelPass = std::getenv("KWIL_TEST_REDIS_SENTINEL_PASS");
  testsupport::TempDir dir;
  // The file holds neither address nor password, so a successful start proves that all three came
  // from the environment.
  dir.Write("config.yaml", std::string("redis:\n  kwil:\n    masterName: \"") +
                               std::getenv("KWIL_TEST_REDIS_MASTER_NAME") + "\"\n    dialTimeout: 2s\n");
  const std::string bin = testsupport::BinPath("config-service-check");
  const std::pair<std::string, std::string> place{"KWIL_CONFIG_PATH", dir.path()};
  const std::pair<std::string, std::string> address{"REDIS_KWIL_ADDRESS", sentinels};
  const std::pair<std::string, std::string> sentinel{"REDIS_KWIL_SENTINEL_PASS", sentinelPass};
  auto withEnv = testsupport::Run({bin, {}, {place, address, sentinel, {"REDIS_KWIL_PASS", dataPass}}});
  EXPECT_EQ(withEnv.status, 0) << withEnv.err;
  EXPECT_NE(withEnv.out.find("[DEBU] 是否缓存模式: true\n"), std::string::npos) << withEnv.out;
  // Leaves out the data password but keeps the sentinel one, so the sentinels still answer and the
  // failure comes from the data server's NOAUTH reply.
  auto without = testsupport::Run({bin, {}, {place, address, sentinel}});
  EXPECT_EQ(without.status, 2);
  EXPECT_NE(without.err.find("NOAUTH"), std::string::npos) << without.err;
  // The wrong password contains the right one after "not-", so the search below also catches an
  // error message that echoes the password that was tried.
  auto wrong = testsupport::Run({bin, {}, {place, address, sentinel, {"REDIS_KWIL_PASS", "not-" + dataPass}}});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("WRONGPASS"), std::string::npos) << wrong.err;
  // Looks for both secrets in both streams of all three runs, the two failing ones included, since
  // error texts are where a password would most easily slip out.
  for (const auto* r : {&withEnv, &without, &wrong}) {
    for (const std::string& secret : {dataPass, sentinelPass}) {
      EXPECT_EQ(r->out.find(secret), std::string::npos);
      EXPECT_EQ(r->err.find(secret), std::string::npos);
    }
  }
}

TEST_F(RedisMode, MisspeltKeysAreWarnedOnceEachWithTheClosestKey) {
  const std::string addr = std::getenv("KWIL_TEST_REDIS_ADDR");
  // Replaces the file from SetUp with one holding two unknown keys and a bad duration; the
  // environment below adds a bad integer. All four are warnings, so start-up must still succeed in
  // Redis mode.
  cfg.Write("config.yaml", "redis:\n  kwil:\n    address: \"" + addr +
                               "\"\n    password: \"pw-in-the-wrong-key\"\n    maxIdel: 3\n    dialTimeout: soon\n");
  auto r = testsupport::Run({testsupport::BinPath("config-service-check"), {},
                             {{"KWIL_CONFIG_PATH", cfg.path()}, {"REDIS_KWIL_MAXACTIVE", "lots"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* want : {"[WARN] redis.kwil: unknown key \"password\" ignored (did you mean pass?)\n",
                           "[WARN] redis.kwil: unknown key \"maxIdel\" ignored (did you mean maxIdle?)\n",
                           "[WARN] redis.kwil.dialTimeout: not a duration, ignored\n",
                           "[WARN] REDIS_KWIL_MAXACTIVE: not an integer, ignored\n"}) {
    const size_t at = r.out.find(want);
    EXPECT_NE(at, std::string::npos) << want << r.out;
    // Searches again from just past the first hit. If there was none, at + 1 wraps to 0 and the
    // whole text is searched again, which finds nothing, so only the check above fails.
    EXPECT_EQ(r.out.find(want, at + 1), std::string::npos) << "warned twice: " << want;
  }
  // The warning may name the unknown key but not its value, which here is a password under a
  // misspelt name.
  EXPECT_EQ(r.out.find("pw-in-the-wrong-key"), std::string::npos);
  EXPECT_NE(r.out.find("[DEBU] 是否缓存模式: true\n"), std::string::npos) << r.out;
}

TEST(RedisModeTls, UnverifiedCertificatesAreWarnedAtStartUp) {
  const char* untrusted = std::getenv("KWIL_TEST_REDIS_TLS_UNTRUSTED_ADDR");
  if (untrusted == nullptr) GTEST_SKIP() << "the TLS servers are not running";
  testsupport::TempDir dir;
  // Common to both runs, so the tlsSkipVerify line is the single difference between the start that
  // warns and the one that is refused.
  const std::string node = std::string("redis:\n  kwil:\n    address: \"") + untrusted + "\"\n    tls: true\n";
  dir.Write("config.yaml", node + "    tlsSkipVerify: true\n");
  const std::string bin = testsupport::BinPath("config-service-check");
  auto skipped = testsupport::Run({bin, {}, {{"KWIL_CONFIG_PATH", dir.path()}}});
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_NE(skipped.out.find("[WARN] redis.kwil: tlsSkipVerify is on: the server's certificate is not verified\n"),
            std::string::npos)
      << skipped.out;
  testsupport::TempDir verifying;
  verifying.Write("config.yaml", node);
  auto refused = testsupport::Run({bin, {}, {{"KWIL_CONFIG_PATH", verifying.path()}}});
  EXPECT_EQ(refused.status, 2);
  // The message must carry the address, the stage that failed and the reason, so that a
  // certificate problem is not taken for an unreachable server.
  EXPECT_NE(refused.err.find(std::string("redis ") + untrusted + ": TLS handshake: certificate verify failed"),
            std::string::npos)
      << refused.err;
}

}  // namespace
