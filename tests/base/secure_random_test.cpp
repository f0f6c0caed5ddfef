/*
 * Checks that random bytes do not repeat across a fork, between threads or among UUIDs, and that
 * UUID text has the version 4 layout. Comparing whole draws of 32 bytes makes a match by chance
 * negligible.
 */
#include "platform/base/secure_random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace base {
namespace {

// Uses EXPECT because a fatal assertion needs a function that returns void.
std::array<uint8_t, 32> Draw32() {
  std::array<uint8_t, 32> out{};
  EXPECT_TRUE(SecureRandomRead(out.data(), out.size()).ok());
  return out;
}

TEST(SecureRandom, ChildAfterForkNeverRepeatsParentBytes) {
  Draw32();  // the parent's buffer now holds bytes a naive child would replay
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto bytes = Draw32();
    (void)!write(fds[1], bytes.data(), bytes.size());
    // Leaves at once, so the child does not go on to run the remaining tests.
    _exit(0);
  }
  // With the parent's write end closed, read() returns at end of file if the child dies early,
  // instead of blocking.
  close(fds[1]);
  std::array<uint8_t, 32> child{};
  ASSERT_EQ(read(fds[0], child.data(), child.size()), 32);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_NE(child, Draw32());
}

TEST(SecureRandom, ThreadsDrawDifferentBytes) {
  std::array<uint8_t, 32> a{}, b{};
  std::thread t1([&] { a = Draw32(); });
  std::thread t2([&] { b = Draw32(); });
  t1.join();
  t2.join();
  EXPECT_NE(a, b);
}

TEST(SecureRandom, UUIDv4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Result<std::array<uint8_t, 16>> u = NewUUIDv4();
    ASSERT_TRUE(u.ok());
    const std::array<char, 36> text = UUIDText(*u);
    const std::string s(text.begin(), text.end());
    EXPECT_EQ(s[8], '-');
    EXPECT_EQ(s[13], '-');
    EXPECT_EQ(s[14], '4') << s;
    // This digit carries the variant, whose top bits 10 allow only 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace base
