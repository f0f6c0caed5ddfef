/*
 * Exercises the logging library from its formatting helpers up to a running logger. Time stamps,
 * value text, stack-frame filtering, line layout and the debug switch are checked as plain
 * functions, while the colour rule needs a child process on a pseudo-terminal. The later Logger
 * tests install a writer that collects the text; where lines are queued, they call Drain() before
 * reading it. The time zone belongs to the whole process, so tests that depend on it set TZ
 * themselves.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

namespace {

using logging::Entry;
using logging::Level;

// A zone set by one test would carry over into the next, so TearDown puts Asia/Shanghai back, even
// after a failed assertion.
class ZoneTest : public ::testing::Test {
 protected:
  // tzset() makes the C library read TZ again; after setenv alone, localtime_r may go on using the
  // earlier zone.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override { SetZone("Asia/Shanghai"); }
};

TEST_F(ZoneTest, TimeStampHasMillisecondsAndOffset) {
  // The value is 123 ms past midnight UTC. Shanghai adds 8 hours; St. John's takes off 3 h 30 min,
  // which moves the date back to 2024-12-31 and checks an offset that is not in whole hours. A
  // zero offset is written as Z.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1735689600123));  // 2025-01-01 UTC
  SetZone("Asia/Shanghai");
  EXPECT_EQ(logging::FormatTime(t), "2025-01-01T08:00:00.123+08:00");
  SetZone("UTC");
  EXPECT_EQ(logging::FormatTime(t), "2025-01-01T00:00:00.123Z");
  SetZone("America/St_Johns");
  EXPECT_EQ(logging::FormatTime(t), "2024-12-31T20:30:00.123-03:30");
}

TEST(MessageValues, PrintAsAReaderExpects) {
  // The C++ type decides the text: wide characters become UTF-8, while int8_t and uint8_t print as
  // numbers although they are character types underneath. 0.1f must not show its widened double
  // value, 0.10000000149, and the largest uint64_t must not pass through a signed type.
  const std::pair<logging::Value, std::string> cases[] = {
      {"text", "text"},
      {std::string("string"), "string"},
      {true, "true"},
      {'a', "a"},
      {U'\u4e2d', "\u4e2d"},
      {u'\u00e9', "\u00e9"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1f, "0.1"},
      {2.5L, "2.5"},
      {1e21, "1e+21"},
      {100.0, "100"},
      {-7, "-7"},
      {static_cast<int8_t>(-3), "-3"},
      {static_cast<uint8_t>(200), "200"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(value.text(), want);
}

TEST(StackFrames, HiddenByPathBelowTheSourceRoot) {
  struct Case {
    const char* file;
    const char* root;
    bool hidden;
  };
  // The path below the root decides: platform/ is hidden, while modules/, common/ and tests/ are
  // shown. Toolchain and library paths outside the root are hidden too, and so is a frame with no
  // file name.
  const Case cases[] = {
      {"/src/proj/modules/config/service/cdk.cpp", "/src/proj", false},
      {"/src/proj/tests/log/log_test.cpp", "/src/proj", false},
      {"/src/proj/platform/log/log.cpp", "/src/proj", true},
      {"/src/proj/platform/check/runner.cpp", "/src/proj", true},
      // The folders the checkout sits in do not count.
      {"/home/u/platform/proj/modules/x.cpp", "/home/u/platform/proj", false},
      {"/opt/boost/proj/common/kwil/kwil.cpp", "/opt/boost/proj", false},
      {"/work/c++/proj/common/kwil/runtime.cpp", "/work/c++/proj", false},
      {"/work/c++/proj/platform/base/process.cpp", "/work/c++/proj", true},
      // A sibling folder that only begins like the root is outside it.
      {"/src/proj2/platform/x.cpp", "/src/proj", false},
      {"/usr/include/c++/12/bits/std_function.h", "/src/proj", true},
      {"/usr/include/boost/stacktrace/stacktrace.hpp", "/src/proj", true},
      {"/usr/lib/gcc/x86_64-linux-gnu/12/include/x.h", "/src/proj", true},
      {"/build/glibc-abc/nptl/pthread_create.c", "/src/proj", true},
      {"../sysdeps/x86_64/start.S", "/src/proj", true},
      {"", "/src/proj", true},
  };
  for (const Case& c : cases) EXPECT_EQ(logging::StackFrameHidden(c.file, c.root), c.hidden) << c.file;
}

TEST(LineLayout, Cases) {
  // This test does not use ZoneTest, so it sets the zone that the +08:00 in the expected prefix
  // relies on.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1735689600000));
  const std::string ts = "2025-01-01T08:00:00.000+08:00 ";
  struct Case {
    const char* name;
    Entry e;
    std::string want;
  };
  // Entry is filled by position: time, level, colour, source path, source line, values, stack. An
  // empty path leaves out the "path:line: " part. Values are joined by one space unless a line
  // feed already parts them: "a\n", "\nb", "c" gives "a\nb c", with the two line feeds merged into
  // one. The stack is printed for kError but dropped for kWarning.
  const Case cases[] = {
      {"plain", {t, Level::kDebug, false, "", 0, {"module kwil init start ...", "2025-01-01 08:00:00"}, ""},
       ts + "[DEBU] module kwil init start ... 2025-01-01 08:00:00\n"},
      {"colour", {t, Level::kInfo, true, "", 0, {"x"}, ""}, ts + "\x1b[32m[INFO]\x1b[0m x\n"},
      {"warning colour", {t, Level::kWarning, true, "", 0, {"x"}, ""}, ts + "\x1b[35m[WARN]\x1b[0m x\n"},
      {"critical colour", {t, Level::kCritical, true, "", 0, {"x"}, ""}, ts + "\x1b[91m[CRIT]\x1b[0m x\n"},
      {"source path", {t, Level::kNotice, false, "/src/a.cpp", 12, {"x"}, ""}, ts + "[NOTI] /src/a.cpp:12: x\n"},
      {"empty values skipped", {t, Level::kInfo, false, "", 0, {"a", "", "b"}, ""}, ts + "[INFO] a b\n"},
      {"after a line feed", {t, Level::kInfo, false, "", 0, {"a\n", "\nb", "c"}, ""}, ts + "[INFO] a\nb c\n"},
      {"stack on error", {t, Level::kError, false, "", 0, {"bad"}, "1.  f()\n    /x.cpp:3\n"},
       ts + "[ERRO] bad\nStack:\n1.  f()\n    /x.cpp:3\n"},
      {"no stack below error", {t, Level::kWarning, false, "", 0, {"w"}, "1.  f()\n    /x.cpp:3\n"}, ts + "[WARN] w\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(logging::FormatLine(c.e), c.want) << c.name;
  const char* tags[] = {"DEBU", "INFO", "NOTI", "WARN", "ERRO", "CRIT", "PANI", "FATA"};
  const int colors[] = {33, 32, 36, 35, 31, 91, 91, 91};
  // The casts tie the numeric order of Level to both tables, so a level inserted in the middle
  // shifts each later row. CRIT, PANI and FATA share colour 91.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(logging::LevelTag(static_cast<Level>(i)), tags[i]);
    EXPECT_EQ(logging::LevelColor(static_cast<Level>(i)), colors[i]);
  }
}

// The colour rule on a real terminal: each case runs in a child whose standard output is a
// pseudo-terminal (under ctest the test's own output never is one), with the environment
// given; the child logs one line and reports ColorAllowed() in its exit status.
TEST(ColourRule, OnlyOnATerminalUnlessAsked) {
  struct Case {
    const char* name;
    std::optional<std::string> term;
    std::optional<std::string> noColor;
    bool colour;
  };
  const Case cases[] = {
      {"terminal", "xterm", std::nullopt, true},
      {"terminal without TERM", std::nullopt, std::nullopt, true},
      {"NO_COLOR set", "xterm", "1", false},
      {"NO_COLOR set but empty", "xterm", "", false},
      {"TERM=dumb", "dumb", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1;
    // forkpty makes the new terminal the child's standard input, output and error; the parent
    // reads the other end through master.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.term) setenv("TERM", c.term->c_str(), 1);
      else unsetenv("TERM");
      if (c.noColor) setenv("NO_COLOR", c.noColor->c_str(), 1);
      else unsetenv("NO_COLOR");
      logging::Logger l;
      l.Warning({"probe"});
      // _exit skips destructors and exit handlers, so the child does not run the test program's
      // own shutdown a second time. It also flushes nothing: the probe line must have been written
      // by the time Warning() returned.
      _exit(logging::ColorAllowed() ? 10 : 11);
    }
    std::string out;
    char buf[4096];
    // Read to the end before waitpid: a child blocked on a full terminal buffer could not exit.
    for (;;) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child has gone
      out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.colour ? 10 : 11);
    const bool coloured = out.find("\x1b[35m[WARN]\x1b[0m probe") != std::string::npos;
    // The plain case needs both the bare tag and the absence of any escape sequence in the whole
    // output.
    const bool plain = out.find(" [WARN] probe") != std::string::npos && out.find("\x1b[") == std::string::npos;
    EXPECT_TRUE(c.colour ? coloured : plain) << out;
  }
}

TEST(ColourRule, OffWithoutTerminal) {
  // A pipe or file is no terminal, whatever the environment says.
  ASSERT_FALSE(isatty(STDOUT_FILENO)) << "run under ctest, whose output is not a terminal";
  EXPECT_FALSE(logging::ColorAllowed());
}

TEST(DebugSwitch, EnvironmentAndOption) {
  struct Case {
    const char* env;
    const char* opt;
    bool want;
  };
  // A null pointer means "not given", and then debug is on; an empty variable leaves it on as
  // well. When both are given the option wins: "false" with "true" is on, "true" with "f" is off.
  const Case cases[] = {{nullptr, nullptr, true}, {"false", nullptr, false}, {"OFF", nullptr, false},
                        {"0", nullptr, false},     {"no", nullptr, false},    {"true", nullptr, true},
                        {"", nullptr, true},       {"false", "true", true},   {"true", "f", false}};
  for (const Case& c : cases) {
    std::string env = c.env ? c.env : "", opt = c.opt ? c.opt : "";
    EXPECT_EQ(logging::DebugSwitchFrom(c.env ? &env : nullptr, c.opt ? &opt : nullptr), c.want)
        << (c.env ? c.env : "-") << " " << (c.opt ? c.opt : "-");
  }
}

// Collects what a logger writes. The writer keeps a pointer to this object, so it has to stay in
// place while lines may still come. The mutex covers writes from the logger's worker; the tests
// read text without it, once nothing is left to write.
struct Captured {
  std::mutex mu;
  std::string text;
  void Attach(logging::Logger& l) {
    l.SetWriter([this](std::string_view s) {
      std::lock_guard lock(mu);
      text.append(s);
    });
  }
};

TEST(Logger, FlagsDecideSourcePathAndDebugDrops) {
  logging::Logger l;
  Captured out;
  out.Attach(l);
  l.SetColor(false);
  l.Info({"before"});
  // The logged line number is that of the call two lines below, so the offset must change if a
  // line is put between them.
  const int line = __LINE__ + 2;
  l.SetFlags(43);
  l.Info({"after", 7, true});
  l.SetDebug(false);
  l.Debug({"dropped"});
  // Waits for the queued lines; without it the searches below could run before the worker has
  // written them.
  l.Drain();
  EXPECT_NE(out.text.find("[INFO] before\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find(std::string("[INFO] ") + __FILE__ + ":" + std::to_string(line) + ": after 7 true\n"),
            std::string::npos)
      << out.text;
  EXPECT_EQ(out.text.find("dropped"), std::string::npos);
}

TEST(Logger, AsynchronousLinesKeepOrderAcrossDrain) {
  logging::Logger l;
  Captured out;
  out.Attach(l);
  l.SetFlags(41);
  for (int i = 0; i < 2000; ++i) l.Info({"n", i});
  l.Drain();
  std::string want;
  size_t pos = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string needle = "[INFO] n " + std::to_string(i) + "\n";
    // Each search starts where the last match ended, so a line out of order is not found. The line
    // feed in the needle keeps "n 1" from matching "n 10".
    const size_t at = out.text.find(needle, pos);
    ASSERT_NE(at, std::string::npos) << i;
    pos = at + needle.size();
  }
}

// Standard output that takes nothing: the queue stops growing at its bound and the logging
// thread waits; once the reader takes again, every line arrives, in order.
TEST(Logger, QueueIsBoundedWhileOutputIsBlocked) {
  logging::Logger l;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::string written;
  l.SetWriter([&](std::string_view s) {
    std::unique_lock lock(mu);
    // Holds the writer until the test opens it. Waiting releases mu, so the test can take the lock
    // to set `open`.
    cv.wait(lock, [&] { return open; });
    written.append(s);
  });
  l.SetFlags(41);
  const std::string payload(1000, 'x');
  constexpr int kLines = 12000;  // about 12 MB, beyond twice the 4 MiB bound
  std::atomic<int> logged{0};
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) {
      l.Info({payload, i});
      logged = i + 1;
    }
  });
  // Wait until the producer stops making progress.
  int last = -1;
  // Ends once the count has stayed the same for 50 ms, or after 100 rounds, about 5 seconds.
  // Starting `last` at -1 makes the first round run even while nothing is logged.
  for (int waited = 0; waited < 100 && logged != last; ++waited) {
    last = logged;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Measures a real line to turn the byte bound into a line count. With a +08:00 stamp it is 30 +
  // 7 + 1000 + 5 + 1 = 1043 bytes, so 8 MiB holds about 8040 lines, well below the 12000 offered.
  const size_t lineBytes = logging::FormatLine({std::chrono::system_clock::now(), logging::Level::kInfo, false, "", 0,
                                                {payload, "9999"}, ""}).size();
  EXPECT_LT(logged.load(), kLines);
  // At most the bound queued plus the batch the writer holds (itself at most the bound).
  EXPECT_LE(static_cast<size_t>(logged.load()) * lineBytes, (size_t{8} << 20) + 2 * lineBytes);
  {
    // Changing `open` under the mutex keeps the writer from testing it, missing the notification
    // and then sleeping for good.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  // Join first: Drain() can account for all lines only after the producer has logged its last one.
  producer.join();
  l.Drain();
  size_t pos = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string needle = payload + " " + std::to_string(i) + "\n";
    const size_t at = written.find(needle, pos);
    ASSERT_NE(at, std::string::npos) << i;
    pos = at + needle.size();
  }
}

// A named function, so that the test can demand it as frame 1 of the stack, with none of the
// logger's own frames before it.
void LogFromHere(logging::Logger& l) { l.Error({"boom"}); }

TEST(Logger, ErrorLineCarriesStackOfCaller) {
  logging::Logger l;
  Captured out;
  out.Attach(l);
  // No flags are set, so the line is written before Error() returns and the text can be read
  // without Drain().
  LogFromHere(l);
  EXPECT_TRUE(std::regex_search(out.text, std::regex(R"(\[ERRO\] boom\nStack:\n1\.  .*LogFromHere.*\n    /.*log_test\.cpp:\d+\n)")))
      << out.text;
  EXPECT_EQ(out.text.find("/platform/log/"), std::string::npos) << out.text;
}

}  // namespace
