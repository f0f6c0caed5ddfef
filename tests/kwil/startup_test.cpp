// The executable's start-up, end to end.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/subprocess.h"

namespace {

using testsupport::Lines;
using testsupport::Run;
using testsupport::RunResult;
using testsupport::TempDir;

// Runs the executable on a configuration directory with a fixed environment. The two variables
// that would change its output, NO_COLOR and KWIL_LOG_DEBUG, are given as nullopt so that the
// developer's shell does not decide the result; a caller can still pass its own debug value.
RunResult RunCheck(const TempDir& cfg, std::map<std::string, std::optional<std::string>> env = {},
                   std::vector<std::string> args = {}) {
  env["KWIL_CONFIG_PATH"] = cfg.path();
  env["NO_COLOR"] = std::nullopt;
  // The right side of an assignment is evaluated first since C++17, so count sees the map before
  // the left side inserts the key.
  env["KWIL_LOG_DEBUG"] = env.count("KWIL_LOG_DEBUG") ? env["KWIL_LOG_DEBUG"] : std::nullopt;
  return Run({testsupport::BinPath("config-service-check"), std::move(args), env});
}

// The +08:00 offset is part of the pattern, so a log written in another zone fails every test that
// uses it.
const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+08:00 \[DEBU\] )";

// The four start lines must come first and in this order, and PASS must be last; other lines may
// stand between. The size check stops the helper before it indexes missing lines, but being a
// helper it does not stop the calling test.
void ExpectStartLines(const std::string& out) {
  const auto lines = Lines(out);
  ASSERT_GE(lines.size(), 5u) << out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"(module kwil init start \.\.\. \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + "当前实例ID: [0-9a-z]{32}"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(kStamp + "是否缓存模式: false"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(kStamp + R"(module kwil init finished \.\.\.)"))) << lines[3];
  EXPECT_EQ(lines.back(), "PASS");
}

TEST(Startup, MemoryModeWithAndWithoutRedisSection) {
  // No redis section, an empty kwil node and a section with another node only: each must leave the
  // executable in memory mode instead of failing.
  const char* configs[] = {"server:\n  address: \"8080\"\n", "redis:\n  kwil: {}\n", "redis:\n  other: 1\n"};
  for (const char* text : configs) {
    TempDir cfg;
    cfg.Write("config.yaml", text);
    RunResult r = RunCheck(cfg);
    EXPECT_EQ(r.status, 0) << text << r.err;
    ExpectStartLines(r.out);
  }
}

// Step C of the list (logger flags, the nine word lists, the cron loop) is part of the real
// start-up: the probe runs the executable's list and checks what it leaves behind.
TEST(Startup, ListSetsUpTheSharedServices) {
  TempDir cfg;
  cfg.Write("config.yaml", "server:\n  address: \"8080\"\n");
  // The verbose flag makes the runner print a line per check. Looking for that line shows the
  // check really ran, which an exit status of 0 alone would not.
  RunResult r = testsupport::Run({testsupport::TestBinPath("kwil_startup_probe"), {"-test.v"}, {{"KWIL_CONFIG_PATH", cfg.path()}}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("--- PASS: TestServicesAfterStartup"), std::string::npos) << r.out;
}

TEST(Startup, DebugSwitchOffDropsStartLines) {
  TempDir cfg;
  cfg.Write("config.yaml", "server:\n  address: \"8080\"\n");
  RunResult r = RunCheck(cfg, {{"KWIL_LOG_DEBUG", "false"}});
  EXPECT_EQ(r.status, 0);
  // Compared whole, not searched, so any leftover debug line fails the test.
  EXPECT_EQ(r.out, "PASS\n");
  r = RunCheck(cfg, {}, {"--kwil.log.debug=no"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "PASS\n");
  // The option wins over the environment.
  r = RunCheck(cfg, {{"KWIL_LOG_DEBUG", "false"}}, {"--kwil.log.debug"});
  // The option is given without a value here, which counts as on.
  ExpectStartLines(r.out);
}

TEST(Startup, NoConfigurationFileEndsStartUp) {
  TempDir empty;
  RunResult r = RunCheck(empty);
  EXPECT_EQ(r.status, 2);
  const auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("module kwil init start")));
  // The error directly follows the first start line, so neither the instance ID nor the cache mode
  // is logged before the configuration has been found.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(.*\+08:00 \[ERRO\] 初始化缓存失败,请检查配置文件)"))) << lines[1];
  EXPECT_EQ(lines[2], "Stack:");
  // Pins the start of the stack trace: a first frame numbered "1." followed by some text.
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(1\.  \S.*)"))) << lines[3];
  EXPECT_EQ(r.out.find("PASS"), std::string::npos);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
  // Debug off: the error line still is printed.
  RunResult quiet = RunCheck(empty, {{"KWIL_LOG_DEBUG", "off"}});
  EXPECT_EQ(quiet.status, 2);
  EXPECT_EQ(quiet.out.find("init start"), std::string::npos);
  EXPECT_NE(quiet.out.find("初始化缓存失败,请检查配置文件"), std::string::npos);
}

TEST(Startup, HostileConfigurationFilesEndStartUpLikeAnyInvalidFile) {
  struct Case {
    const char* file;
    std::string text;
    const char* want;  // in the fatal error
  };
  // Builds a dotted key of n parts, so parts(3) is "a.a.a". Each dot opens one more nested table,
  // which makes a short file very deep.
  auto parts = [](int n) {
    std::string key = "a";
    for (int i = 1; i < n; ++i) key += ".a";
    return key;
  };
  // The two YAML cases hit different limits. A million lines of 4 bytes are 4000000 bytes, over
  // the size limit of 1048576; 200000 lines are 800000 bytes, under it, but hold more than 100000
  // values. The file named "config" without an extension shows that the depth limit also holds
  // when the name does not give the format.
  const Case cases[] = {
      {"config.toml", parts(35000) + " = 1\n", "nesting deeper than 128 levels"},
      {"config.toml", "[" + parts(40000) + "]\n", "nesting deeper than 128 levels"},
      {"config", parts(35000) + " = 1\n", "nesting deeper than 128 levels"},
      {"config.yaml", [] {
         std::string t;
         for (int i = 0; i < 1000000; ++i) t += "- 1\n";
         return t;
       }(),
       "larger than 1048576 bytes"},
      {"config.yaml", [] {
         std::string t;
         for (int i = 0; i < 200000; ++i) t += "- 1\n";
         return t;
       }(),
       "more than 100000 values"},
  };
  for (const Case& c : cases) {
    // Keeps the trace to the first 20 characters, since the texts run to megabytes.
    SCOPED_TRACE(std::string(c.file) + " " + std::string(c.text.substr(0, 20)));
    TempDir cfg;
    cfg.Write(c.file, c.text);
    RunResult r = RunCheck(cfg);
    // Status 2 is the ordinary fatal exit. A parser that overflowed its stack would end the
    // process by a signal instead.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.out.find("[ERRO] 初始化缓存失败,请检查配置文件\nStack:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.file), std::string::npos) << "the error names the file: " << r.err;
    EXPECT_EQ(r.out.find("PASS"), std::string::npos);
  }
}

// The C library loads zones from TZDIR; start-up must end when the zone it ends up with is not
// Shanghai's, rather than log UTC time stamps and go on.
TEST(Startup, TimeZoneMustBeInEffect) {
  TempDir cfg;
  cfg.Write("config.yaml", "server:\n  address: \"8080\"\n");
  TempDir empty;
  TempDir fake;  // a zone database whose Asia/Shanghai is UTC
  fake.Mkdir("Asia");
  // A real zone file under the wrong name passes a check of existence and format, so this case is
  // caught only by comparing the zone actually in effect.
  std::filesystem::copy_file("/usr/share/zoneinfo/UTC", fake.path() + "/Asia/Shanghai");
  struct Case {
    std::string tzdir;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {empty.path(), 2, "unknown time zone Asia/Shanghai"},
      {fake.path(), 2, "time zone Asia/Shanghai is not in effect: the C library uses \"UTC\" at +00:00"},
      {"/usr/share/zoneinfo", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tzdir);
    RunResult r = RunCheck(cfg, {{"TZDIR", c.tzdir}});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      ExpectStartLines(r.out);
    } else {
      // Log lines carry local time, so the zone has to be settled before the first of them is
      // written.
      EXPECT_EQ(r.out, "") << "no log line before the zone is fixed";
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

TEST(Startup, UnreachableRedisIsFatalWithoutPassword) {
  TempDir cfg;
  // Port 1 on the loopback address is expected to refuse connections. The password is put in the
  // file so that the checks below can look for it in both streams.
  cfg.Write("config.yaml", "redis:\n  kwil:\n    address: \"127.0.0.1:1\"\n    pass: \"hunter2\"\n    dialTimeout: 1s\n");
  RunResult r = RunCheck(cfg);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("127.0.0.1:1"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  // The cache mode line must be missing: the failed connection ends start-up before the mode is
  // announced.
  EXPECT_EQ(r.out.find("是否缓存模式"), std::string::npos);
  EXPECT_EQ(r.out.find("PASS"), std::string::npos);
}

TEST(Startup, UnreachableRedisClusterIsFatal) {
  TempDir cfg;
  cfg.Write("config.yaml", "redis:\n  kwil:\n    address: \"127.0.0.1:1\"\n    cluster: true\n");
  RunResult r = RunCheck(cfg);
  EXPECT_EQ(r.status, 2);
  // The message gives the overall failure and, in brackets, the reason for the node tried. The
  // match stops after "connect: " because the rest is the system's own error text.
  EXPECT_NE(r.err.find("redis cluster: no node gave the slot map (redis 127.0.0.1:1: connect: "), std::string::npos)
      << r.err;
}

}  // namespace
