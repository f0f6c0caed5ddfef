/*
 * Runs a scheduler's jobs against the clock and checks their order, their error reports and their
 * removal, then checks the form of generated ids. The cron tests start a scheduler and add jobs
 * whose lambdas write to locals of the test body, guarded by a mutex or held in atomics. The test
 * body waits on a promise or polls a counter before it looks at the results.
 */
#include "platform/cron/cron.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/uid/uid.h"

namespace {

using namespace std::chrono_literals;

TEST(Cron, RunsJobsInDueOrderAndWakesForNewJobs) {
  cron::Scheduler s;
  s.Start();
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  const auto now = cron::Clock::now();
  auto record = [&](int n) {
    std::lock_guard lock(mu);
    order.push_back(n);
    if (order.size() == 3) done.set_value();
  };
  // The jobs are added in the order 3, 1, 2, so a scheduler that ran them as added would fail the
  // comparison below.
  s.AddAt(now + 60ms, [&] { record(3); });
  s.AddAt(now + 20ms, [&] { record(1); });
  s.AddAt(now + 40ms, [&] { record(2); });
  // The loop sleeps up to an hour with nothing due; an added job must wake it.
  ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // The promise is set inside the third job, so that job may still be returning here; a one-time
  // job must have left the count by then.
  EXPECT_EQ(s.Size(), 0u);
}

TEST(Cron, AJobThatThrowsIsReportedAndTheLoopGoesOn) {
  cron::Scheduler s;
  std::mutex mu;
  std::vector<std::string> errors;
  std::atomic<int> repeats{0};
  std::promise<void> done;
  s.SetErrorHandler([&](const std::string& what) {
    std::lock_guard lock(mu);
    errors.push_back(what);
  });
  s.Start();
  const auto now = cron::Clock::now();
  s.AddAt(now + 5ms, [] { throw std::runtime_error("disk full"); });
  // An int has no what() to report, so the handler gets the fixed text "unknown exception".
  s.AddAt(now + 10ms, [] { throw 42; });
  const uint64_t every = s.AddEvery(5ms, [&] {
    if (++repeats == 3) throw std::logic_error("third run");
  });
  s.AddAt(now + 60ms, [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
  // The repeating job is still there after it threw.
  const int seen = repeats;
  while (repeats == seen) std::this_thread::sleep_for(1ms);
  s.Remove(every);
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "disk full"), errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(), "unknown exception"), errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(), "third run"), errors.end());
}

TEST(Cron, EveryRepeatsUntilRemoved) {
  cron::Scheduler s;
  s.Start();
  std::atomic<int> runs{0};
  const uint64_t id = s.AddEvery(10ms, [&] { ++runs; });
  while (runs < 3) std::this_thread::sleep_for(5ms);
  s.Remove(id);
  // A run already under way when Remove() is called may still finish; this pause lets it be
  // counted before the baseline is read.
  std::this_thread::sleep_for(30ms);
  const int after = runs;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs, after);
}

TEST(InstanceID, ThirtyTwoDigitsAndLowerCaseLettersAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = uid::New();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  EXPECT_EQ(uid::Base36(35, 3), "00z");
  // 36 * 36 * 36 is 46656, written 1000 in base 36, one digit more than the width of 3.
  EXPECT_EQ(uid::Base36(36 * 36 * 36, 3), "000");  // fitted: the low digits kept
}

}  // namespace
