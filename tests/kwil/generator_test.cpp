#include "common/utils/generator.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "common/kwil/kwil.h"
#include "platform/base/process.h"

namespace {

TEST(DefaultGenerator, NodeFromLowBitsOfGameOnlineID) {
  struct Case {
    uint32_t online;
    bool ok;
    uint8_t node;
  };
  const Case cases[] = {{0, true, 0}, {31, true, 31}, {287, true, 31}, {256, true, 0}, {32, false, 0}, {255, false, 0}};
  for (const Case& c : cases) {
    auto cfg = std::make_shared<kwilconfig::sConfig>();
    cfg->GameOnlineID = c.online;
    kwilconfig::Config = cfg;
    try {
      kwil::InitValues();
      ASSERT_TRUE(c.ok) << c.online;
      EXPECT_EQ(kwil::DefaultGenerator->GetNodeID(), c.node) << c.online;
      EXPECT_EQ(kwil::Config, kwilconfig::Config);
      EXPECT_EQ(kwil::DefaultGenerator->Epoch.time_since_epoch(), std::chrono::seconds(1735689600));
    } catch (const base::FatalError& e) {
      EXPECT_FALSE(c.ok) << c.online;
      EXPECT_EQ(e.error().Message(), "node ID must be between 0 and 31");
    }
  }
}

TEST(Generator, IdentifiersCarrySecondsAndNode) {
  const auto epoch = std::chrono::system_clock::now() - std::chrono::hours(1);
  auto g = utils::NewGen(epoch, 7);
  const uint32_t id = g->Get();
  EXPECT_EQ(id & 31u, 7u);
  EXPECT_EQ(id >> 5, g->GetLastTimestamp());
  EXPECT_NEAR(static_cast<double>(g->GetLastTimestamp()), 3600.0, 2.0);
  EXPECT_EQ(g->MaxAge(), (1u << 27) - 1);
  EXPECT_EQ(g->MaxSequencePerSecond(), 1);
}

TEST(Generator, UniqueUnderConcurrentCallers) {
  auto g = utils::NewGen(std::chrono::system_clock::now(), 3);
  std::mutex mu;
  std::set<uint32_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      const uint32_t id = g->Get();
      std::lock_guard lock(mu);
      EXPECT_TRUE(ids.insert(id).second) << id;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ids.size(), 3u);
}

}  // namespace

namespace {

TEST(TimeZone, ZoneFileMustExistAndBeAZoneFile) {
  EXPECT_FALSE(kwil::CheckTimeZone("/usr/share/zoneinfo", "Asia/Shanghai"));
  const base::Error missing = kwil::CheckTimeZone("/usr/share/zoneinfo", "Mars/Olympus_Mons");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Message().find("unknown time zone Mars/Olympus_Mons"), std::string::npos) << missing.Message();
  const base::Error notZone = kwil::CheckTimeZone("/etc", "hostname");
  ASSERT_TRUE(notZone);
  EXPECT_NE(notZone.Message().find("not a time-zone file"), std::string::npos) << notZone.Message();
}

}  // namespace
