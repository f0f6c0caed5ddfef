// The processor list and the affinity limit it puts on every thread of the process.
#include "platform/check/cpu_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace check {
namespace {

// Order and duplicates are kept, so "4,4" gives {4, 4}, and a list of nothing but commas is an
// empty result rather than an error.
TEST(ParseCpuList, TrimsAndSkipsEmptyEntries) {
  const std::pair<std::string, std::vector<int>> cases[] = {
      {"", {}}, {",,", {}}, {"1", {1}}, {"1,2", {1, 2}}, {" 1 , ,2 ,", {1, 2}}, {"4,4", {4, 4}},
      {"+1", {1}}, {"+2,02", {2, 2}},
  };
  for (const auto& [text, want] : cases) {
    base::Result<std::vector<int>> got = ParseCpuList(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

// The message quotes only the offending entry, already trimmed: "1, 2x ,3" reports "2x". One
// leading plus is accepted, but zero is refused in every spelling here.
TEST(ParseCpuList, RejectsEntriesThatAreNotPositiveIntegers) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "0"}, {"1,-2", "-2"}, {"x", "x"}, {"1, 2x ,3", "2x"}, {"1.5", "1.5"}, {"99999999999", "99999999999"},
      {"+", "+"}, {"++1", "++1"}, {"+-1", "+-1"}, {"-0", "-0"}, {"+0", "+0"}, {"0x2", "0x2"},
  };
  for (const auto& [text, entry] : cases) {
    base::Result<std::vector<int>> got = ParseCpuList(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().Message(), "testing: invalid value \"" + entry + "\" for -test.cpu");
  }
}

// An id of 0 asks about the calling thread, and a thread id about that thread alone.
int AllowedCpus(pid_t id) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(id, sizeof set, &set);
  return CPU_COUNT(&set);
}

TEST(CpuLimit, LimitsEveryThreadAndRestores) {
  const int before = AllowedCpus(0);
  ASSERT_EQ(before, ProcessorCount());
  // Zero means the worker has not yet published its thread id; waiting for it ensures the worker
  // predates the limit.
  std::atomic<pid_t> other{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    other = gettid();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (other == 0) std::this_thread::yield();
  {
    CpuLimit limit(1);
    EXPECT_EQ(AllowedCpus(0), 1);
    EXPECT_EQ(AllowedCpus(other), 1) << "a thread started before the limit is limited too";
    int inherited = 0;
    // A new thread inherits its creator's mask. The join orders the write before the read, so a
    // plain int is enough.
    std::thread([&] { inherited = AllowedCpus(0); }).join();
    EXPECT_EQ(inherited, 1);
  }
  EXPECT_EQ(AllowedCpus(0), before);
  EXPECT_EQ(AllowedCpus(other), before);
  {
    CpuLimit limit(before + 100);  // more than the machine has: all of them
    EXPECT_EQ(AllowedCpus(0), before);
  }
  // The worker has to live until here, because the checks above query its mask by thread id.
  stop = true;
  worker.join();
}

}  // namespace
}  // namespace check
