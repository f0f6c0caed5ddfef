#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <regex>
#include <thread>

namespace {

using logging::Entry;
using logging::Level;

class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override { SetZone("Asia/Shanghai"); }
};

TEST_F(ZoneTest, TimeStampHasMillisecondsAndOffset) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1735689600123));  // 2025-01-01 UTC
  SetZone("Asia/Shanghai");
  EXPECT_EQ(logging::FormatTime(t), "2025-01-01T08:00:00.123+08:00");
  SetZone("UTC");
  EXPECT_EQ(logging::FormatTime(t), "2025-01-01T00:00:00.123Z");
  SetZone("America/St_Johns");
  EXPECT_EQ(logging::FormatTime(t), "2024-12-31T20:30:00.123-03:30");
}

TEST(LineLayout, Cases) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1735689600000));
  const std::string ts = "2025-01-01T08:00:00.000+08:00 ";
  struct Case {
    const char* name;
    Entry e;
    std::string want;
  };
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
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(logging::LevelTag(static_cast<Level>(i)), tags[i]);
    EXPECT_EQ(logging::LevelColor(static_cast<Level>(i)), colors[i]);
  }
}

TEST(ColourRule, OffWithoutTerminalOrWhenAsked) {
  // The test's standard output is not a terminal under ctest; NO_COLOR and TERM=dumb switch
  // colour off even on a terminal.
  if (!isatty(1)) {
    EXPECT_FALSE(logging::ColorAllowed());
  }
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(logging::ColorAllowed());
  unsetenv("NO_COLOR");
  setenv("TERM", "dumb", 1);
  EXPECT_FALSE(logging::ColorAllowed());
}

TEST(DebugSwitch, EnvironmentAndOption) {
  struct Case {
    const char* env;
    const char* opt;
    bool want;
  };
  const Case cases[] = {{nullptr, nullptr, true}, {"false", nullptr, false}, {"OFF", nullptr, false},
                        {"0", nullptr, false},     {"no", nullptr, false},    {"true", nullptr, true},
                        {"", nullptr, true},       {"false", "true", true},   {"true", "f", false}};
  for (const Case& c : cases) {
    std::string env = c.env ? c.env : "", opt = c.opt ? c.opt : "";
    EXPECT_EQ(logging::DebugSwitchFrom(c.env ? &env : nullptr, c.opt ? &opt : nullptr), c.want)
        << (c.env ? c.env : "-") << " " << (c.opt ? c.opt : "-");
  }
}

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
  const int line = __LINE__ + 2;
  l.SetFlags(43);
  l.Info({"after", 7, true});
  l.SetDebug(false);
  l.Debug({"dropped"});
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
    const size_t at = out.text.find(needle, pos);
    ASSERT_NE(at, std::string::npos) << i;
    pos = at + needle.size();
  }
}

void LogFromHere(logging::Logger& l) { l.Error({"boom"}); }

TEST(Logger, ErrorLineCarriesStackOfCaller) {
  logging::Logger l;
  Captured out;
  out.Attach(l);
  LogFromHere(l);
  EXPECT_TRUE(std::regex_search(out.text, std::regex(R"(\[ERRO\] boom\nStack:\n1\.  .*LogFromHere.*\n    /.*log_test\.cpp:\d+\n)")))
      << out.text;
  EXPECT_EQ(out.text.find("/platform/log/"), std::string::npos) << out.text;
}

}  // namespace
