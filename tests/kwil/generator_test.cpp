/*
 * Checks the identifier generator and the shared services that InitValues builds around it. An
 * identifier holds the seconds since an epoch above the low five bits, which hold the node number,
 * so one generator gives one identifier per second and further callers wait. The tests that go
 * through the kwil globals first replace kwilconfig::Config and then call InitValues, because the
 * set-up reads that configuration; the others build their own generator with NewGen. The last
 * tests cover the log line of a failing cron job and the check of time-zone files.
 */
#include "common/utils/generator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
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
  // The node is the low byte of the number and must be at most 31: 287 is 256 + 31 and gives 31,
  // and 256 gives 0. 32 and 255 are refused; masking five bits instead would wrongly accept them
  // as 0 and 31.
  const Case cases[] = {{0, true, 0}, {31, true, 31}, {287, true, 31}, {256, true, 0}, {32, false, 0}, {255, false, 0}};
  for (const Case& c : cases) {
    auto cfg = std::make_shared<kwilconfig::sConfig>();
    cfg->GameOnlineID = c.online;
    kwilconfig::Config = cfg;
    try {
      kwil::InitValues();
      // Reaching this line means InitValues did not throw, so a case that should be refused fails
      // here; the catch block covers the opposite mistake.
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
  // An epoch one hour back makes the expected time stamp about 3600, so the identifier is near
  // 3600 * 32 + 7 = 115207. The tolerance of 2 allows for a second passing between the calls.
  const auto epoch = std::chrono::system_clock::now() - std::chrono::hours(1);
  auto g = utils::NewGen(epoch, 7);
  const uint32_t id = g->Get();
  EXPECT_EQ(id & 31u, 7u);
  EXPECT_EQ(id >> 5, g->GetLastTimestamp());
  EXPECT_NEAR(static_cast<double>(g->GetLastTimestamp()), 3600.0, 2.0);
  // 32 bits less 5 for the node leave 27 for seconds: at most 134217727, a little over four years
  // after the epoch.
  EXPECT_EQ(g->MaxAge(), (1u << 27) - 1);
  EXPECT_EQ(g->MaxSequencePerSecond(), 1);
}

// A caller waiting for the next second holds no lock: GetLastTimestamp answers meanwhile.
TEST(Generator, WaitForTheNextSecondHoldsNoLock) {
  const auto epoch = std::chrono::system_clock::time_point(std::chrono::seconds(1735689600));
  auto g = utils::NewGen(epoch, 1);
  std::mutex mu;
  std::condition_variable cv;
  auto now = epoch + std::chrono::seconds(100);
  bool sleeping = false, wake = false;
  // The first function is the clock, the second the sleep. This sleep reports that it was entered,
  // blocks until the test sets wake, then moves the clock to the requested time, so the test
  // decides when the next second begins.
  g->TEST_SetClock(
      [&] {
        std::lock_guard lock(mu);
        return now;
      },
      [&](std::chrono::system_clock::time_point until) {
        std::unique_lock lock(mu);
        sleeping = true;
        cv.notify_all();
        cv.wait(lock, [&] { return wake; });
        now = until;
      });
  EXPECT_EQ(g->Get(), 100u << 5 | 1);
  // Second 100 is already used by the call above, so this call has to sleep and then return 101 *
  // 32 + 1 = 3233.
  std::thread second([&] { EXPECT_EQ(g->Get(), 101u << 5 | 1); });
  {
    std::unique_lock lock(mu);
    // Without this wait GetLastTimestamp could run before the other thread is inside its sleep,
    // and the test would prove nothing.
    cv.wait(lock, [&] { return sleeping; });
  }
  // Run on its own thread so that a blocked call shows as a time-out. The sleeper is woken
  // afterwards in either case, which lets both threads finish.
  auto last = std::async(std::launch::async, [&] { return g->GetLastTimestamp(); });
  const bool answered = last.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "GetLastTimestamp blocked while Get waited for the next second";
  {
    std::lock_guard lock(mu);
    wake = true;
  }
  cv.notify_all();
  second.join();
  if (answered) {
    EXPECT_EQ(last.get(), 100u);
  }
  EXPECT_EQ(g->GetLastTimestamp(), 101u);
}

TEST(Generator, UniqueUnderConcurrentCallers) {
  // The three callers share one node, so their identifiers can differ only in the seconds; the
  // test therefore takes about two real seconds.
  auto g = utils::NewGen(std::chrono::system_clock::now(), 3);
  std::mutex mu;
  std::set<uint32_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      const uint32_t id = g->Get();
      // Locked after Get returns, so the mutex does not serialise the calls under test.
      std::lock_guard lock(mu);
      EXPECT_TRUE(ids.insert(id).second) << id;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ids.size(), 3u);
}

}  // namespace

namespace {

TEST(SharedCron, AJobThatThrowsGetsAnErrorLine) {
  kwilconfig::Config = std::make_shared<kwilconfig::sConfig>();
  kwil::InitValues();
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  // The writer runs while the main thread waits, so the text is guarded by the mutex and each
  // write wakes the waiter to search again.
  kwil::Logger->SetWriter([&](std::string_view s) {
    std::lock_guard lock(mu);
    out.append(s);
    cv.notify_all();
  });
  kwil::Cron->Start();
  kwil::Cron->AddAt(cron::Clock::now(), [] { throw std::runtime_error("boom in job"); });
  // Held until the test ends, so the text can also be read after the wait without a race.
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return out.find("boom in job") != std::string::npos; }));
  EXPECT_NE(out.find("[ERRO] cron job failed: boom in job\nStack:\n"), std::string::npos) << out;
}

TEST(TimeZone, ZoneFileMustExistAndBeAZoneFile) {
  EXPECT_FALSE(kwil::CheckTimeZone("/usr/share/zoneinfo", "Asia/Shanghai"));
  const base::Error missing = kwil::CheckTimeZone("/usr/share/zoneinfo", "Mars/Olympus_Mons");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Message().find("unknown time zone Mars/Olympus_Mons"), std::string::npos) << missing.Message();
  // Uses /etc as the zone directory, so that "hostname" names a file that exists but has other
  // content. Existence alone must not be enough.
  const base::Error notZone = kwil::CheckTimeZone("/etc", "hostname");
  ASSERT_TRUE(notZone);
  EXPECT_NE(notZone.Message().find("not a time-zone file"), std::string::npos) << notZone.Message();
}

}  // namespace
