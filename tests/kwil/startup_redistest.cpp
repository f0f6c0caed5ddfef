// Redis mode: the executable end to end, and the start-up steps in this process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/kwil/kwil.h"
#include "tests/support/subprocess.h"

namespace {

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
  const std::pair<const char*, std::string> files[] = {
      {"config.ini", "[redis.kwil]\naddress = " + addr + "\ndb = 1\n"},
      {"config.ini", "[redis]\nkwil.address = " + addr + "\n"},
      {"config.properties", "redis.kwil.address = " + addr + "\n"},
      {"config.toml", "[redis.kwil]\naddress = \"" + addr + "\"\n"},
      {"config.json", "{\"redis\": {\"kwil\": {\"address\": \"" + addr + "\"}}}"},
  };
  for (const auto& [name, text] : files) {
    testsupport::TempDir dir;
    dir.Write(name, text);
    auto r = testsupport::Run({testsupport::BinPath("config-service-check"), {}, {{"KWIL_CONFIG_PATH", dir.path()}}});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_NE(r.out.find("[DEBU] 是否缓存模式: true\n"), std::string::npos) << name << ": " << text << r.out;
  }
}

TEST_F(RedisMode, CacheManagerStoresInRedisAndCacheEPSInMemory) {
  setenv("KWIL_CONFIG_PATH", cfg.path().c_str(), 1);
  conf::TEST_Reset();
  kwilconfig::Init();
  kwil::InitValues();
  kwil::InitRuntime();
  ASSERT_TRUE(kwil::IsRedisMode);
  ASSERT_TRUE(kwil::Redis);
  EXPECT_FALSE(kwil::CacheManager->InMemory());
  EXPECT_TRUE(kwil::CacheEPS->InMemory());
  ASSERT_FALSE(kwil::CacheManager->Set("probe", "42"));
  auto seen = kwil::Redis->Do({"GET", std::string(kwil::kRedisCachePrefix) + "probe"});
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->str, "42");
  ASSERT_FALSE(kwil::CacheManager->Clear());
  EXPECT_FALSE(*kwil::CacheManager->Contains("probe"));
}

}  // namespace
