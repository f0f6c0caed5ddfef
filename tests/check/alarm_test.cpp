// The time-out message and the thread dump, in process (the firing alarm is tested end to end).
#include "platform/check/alarm.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

namespace check {
namespace {

#ifdef KWIL_SANITIZER
constexpr bool kThreadSanitizer = std::string_view(KWIL_SANITIZER) == "thread";
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST(Alarm, TimeoutMessage) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(TimeoutMessage(std::chrono::seconds(60), {}, now), "test timed out after 1m0s");
  EXPECT_EQ(TimeoutMessage(std::chrono::milliseconds(1500), {}, now), "test timed out after 1.5s");
  const std::vector<Runner::RunningCheck> running = {
      {"TestSlow", now - std::chrono::milliseconds(1400)},
      {"TestSlower", now - std::chrono::milliseconds(61600)},
  };
  EXPECT_EQ(TimeoutMessage(std::chrono::seconds(10), running, now),
            "test timed out after 10s\nrunning tests:\n\tTestSlow (1s)\n\tTestSlower (1m2s)");
}

TEST(Alarm, ThreadDumpNamesThreadsAndTakesStacks) {
  std::atomic<bool> stop{false};
  std::atomic<bool> named{false};
  std::thread sleeper([&] {
    pthread_setname_np(pthread_self(), "dump sleeper");
    named = true;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!named) std::this_thread::yield();
  const std::string dump = ThreadDump();
  stop = true;
  sleeper.join();
  EXPECT_TRUE(dump.starts_with("threads:\n")) << dump;
  EXPECT_NE(dump.find("thread " + std::to_string(getpid()) + " \""), std::string::npos) << dump;
  const size_t at = dump.find("\"dump sleeper\" (");
  ASSERT_NE(at, std::string::npos) << dump;
  const size_t next = dump.find('\n', at) + 1;
  // ThreadSanitizer's runtime takes over signal delivery, and there the sleeping thread does
  // not answer within the dump's wait: its name and state are all that can be checked.
  if (kThreadSanitizer) return;
  EXPECT_TRUE(dump.compare(next, 4, "    ") == 0 && dump.compare(next, 23, "    (stack unavailable)") != 0)
      << dump;
}

TEST(Alarm, StoppedBeforeItFiresDoesNothing) {
  // Destroying an alarm that has not fired wakes its thread and leaves the process alone.
  { Alarm alarm(std::chrono::hours(1), [] { return std::vector<Runner::RunningCheck>{}; }); }
  SUCCEED();
}

}  // namespace
}  // namespace check
