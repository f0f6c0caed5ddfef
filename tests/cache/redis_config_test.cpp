// The Redis node's settings: mapping, warnings, the environment, addresses and checks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/redis/config.h"
#include "platform/redis/redis.h"

namespace {

// Keys match regardless of case and separators, so "DB" fills Db and "max_idle" fills MaxIdle. A
// number may also be given as text: "3" becomes 3.
TEST(RedisConfig, MapsKeysLooselyAndIgnoresTheRestWithAWarningEach) {
  const conf::Value node = conf::Value::parse(R"({
    "Address": "h:1", "DB": "3", "user": "u", "pass": "p", "max_idle": 5,
    "dialTimeout": "2s", "readTimeout": 1500, "writeTimeout": "bad", "tls": false,
    "sentinel_pass": "sp", "password": "secret-1", "maxIdel": 7, "zzz": 1, "protocol": [1]})");
  redis::Config cfg;
  const std::vector<std::string> warnings = redis::MapNode(node, cfg);
  EXPECT_EQ(cfg.Address, "h:1");
  EXPECT_EQ(cfg.Db, 3);
  EXPECT_EQ(cfg.User, "u");
  EXPECT_EQ(cfg.Pass, "p");
  EXPECT_EQ(cfg.MaxIdle, 5);
  EXPECT_EQ(cfg.SentinelPass, "sp");
  EXPECT_EQ(cfg.DialTimeout, std::chrono::seconds(2));
  // A bare number counts nanoseconds, while text carries its unit, as "2s" does above.
  EXPECT_EQ(cfg.ReadTimeout, std::chrono::nanoseconds(1500));
  // A value that does not convert leaves the field as it was, here at its default.
  EXPECT_EQ(cfg.WriteTimeout, redis::Config{}.WriteTimeout);
  EXPECT_EQ(cfg.Protocol, 0);
  // The node's keys come in name order from the parser.
  const std::vector<std::string> want{
      "redis.kwil: unknown key \"maxIdel\" ignored (did you mean maxIdle?)",
      "redis.kwil: unknown key \"password\" ignored (did you mean pass?)",
      "redis.kwil.protocol: not an integer, ignored",
      "redis.kwil.writeTimeout: not a duration, ignored",
      "redis.kwil: unknown key \"zzz\" ignored",
  };
  EXPECT_EQ(warnings, want);
  // An unknown key can be a misspelt password, so warnings name the key and must not show its
  // value.
  for (const std::string& w : warnings) EXPECT_EQ(w.find("secret-1"), std::string::npos) << w;
}

TEST(RedisConfig, EveryKeyComesFromItsEnvironmentVariableWhenSet) {
  struct Var {
    const char* name;
    const char* value;
  };
  const Var vars[] = {
      {"REDIS_KWIL_PASS", "env-pass"},
      {"REDIS_KWIL_USER", "env-user"},
      {"REDIS_KWIL_SENTINEL_PASS", ""},  // set but empty: still wins, as no password
      {"REDIS_KWIL_SENTINEL_USER", "env-sentinel-user"},
      {"REDIS_KWIL_ADDRESS", "elsewhere:1,elsewhere:2"},
      {"REDIS_KWIL_MASTERNAME", "env-primary"},
      {"REDIS_KWIL_MAXACTIVE", "7"},
      {"REDIS_KWIL_IDLETIMEOUT", "90s"},
      {"REDIS_KWIL_READTIMEOUT", ""},  // empty: the default again
      {"REDIS_KWIL_TLS", "true"},
      {"REDIS_KWIL_SLAVEONLY", "0"},
      {"REDIS_KWIL_DB", "two"},  // does not convert: the file's value stays
      {"REDIS_KWIL_WAITTIMEOUT", "secret-soon"},
  };
  // The last argument replaces a value already in the environment, so the test does not depend on
  // the shell it is started from.
  for (const Var& v : vars) setenv(v.name, v.value, 1);
  redis::Config cfg;
  // These stand for values read from a file. They are set before ApplyEnvironment so that the
  // checks can tell a variable that wins from one that is ignored.
  cfg.Pass = "file-pass";
  cfg.SentinelPass = "file-sentinel-pass";
  cfg.Db = 3;
  cfg.ReadTimeout = std::chrono::seconds(1);
  cfg.SlaveOnly = true;
  const std::vector<std::string> warnings = redis::ApplyEnvironment(cfg);
  // Removed before the checks, so that later tests in this process do not see them.
  for (const Var& v : vars) unsetenv(v.name);
  EXPECT_EQ(cfg.Pass, "env-pass");
  EXPECT_EQ(cfg.User, "env-user");
  // For a password, an empty variable is a value in its own right and clears the one from the
  // file.
  EXPECT_EQ(cfg.SentinelPass, "");
  EXPECT_EQ(cfg.SentinelUser, "env-sentinel-user");
  EXPECT_EQ(cfg.Address, "elsewhere:1,elsewhere:2");
  EXPECT_EQ(cfg.MasterName, "env-primary");
  EXPECT_EQ(cfg.MaxActive, 7);
  EXPECT_EQ(cfg.IdleTimeout, std::chrono::seconds(90));
  // For a duration, an empty variable brings back the default instead of keeping the file's 1 s.
  EXPECT_EQ(cfg.ReadTimeout, redis::Config{}.ReadTimeout);
  EXPECT_TRUE(cfg.TLS);
  EXPECT_FALSE(cfg.SlaveOnly);
  EXPECT_EQ(cfg.Db, 3);
  EXPECT_EQ(cfg.WaitTimeout, redis::Config{}.WaitTimeout);
  const std::vector<std::string> want{"REDIS_KWIL_DB: not an integer, ignored",
                                      "REDIS_KWIL_WAITTIMEOUT: not a duration, ignored"};
  // Each warning names the variable but leaves out the text that failed to convert.
  EXPECT_EQ(warnings, want);
  // Two addresses alone would mean Cluster; the primary's name from the environment makes it
  // Sentinel.
  EXPECT_EQ(redis::ModeOf(cfg), redis::Mode::kSentinel);

  // Another path, another prefix; nothing set, nothing changed.
  setenv("CACHE_MAIN_PASS", "other", 1);
  redis::Config untouched;
  untouched.Pass = "file-pass";
  EXPECT_TRUE(redis::ApplyEnvironment(untouched).empty());
  EXPECT_EQ(untouched.Pass, "file-pass");
  // The path gives the prefix in upper case with the dot as an underscore, so "cache.main" reads
  // CACHE_MAIN_PASS. The call before it used the default path and did not see that variable.
  EXPECT_TRUE(redis::ApplyEnvironment(untouched, "cache.main").empty());
  EXPECT_EQ(untouched.Pass, "other");
  unsetenv("CACHE_MAIN_PASS");
}

TEST(RedisConfig, AddressesParseOrSayWhy) {
  struct Case {
    const char* text;
    const char* want;  // host:port, or the start of the error
  };
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1:6379"},
      {" cache.internal:7000 ", "cache.internal:7000"},
      {"cache.internal", "cache.internal:6379"},
      {"[::1]:7001", "[::1]:7001"},
      {":7002", "127.0.0.1:7002"},
      {"h:0", "invalid address \"h:0\": port must be 1 to 65535"},
      {"h:65536", "invalid address \"h:65536\": port must be 1 to 65535"},
      {"h:+1", "invalid address \"h:+1\": port must be 1 to 65535"},
      {"h:", "invalid address \"h:\": port must be 1 to 65535"},
      {"::1:7001", "invalid address \"::1:7001\": an IPv6 address needs [brackets]"},
      {"", "invalid address \"\": empty"},
      {"user:hunter2@h:1", "invalid address \"h:1\": give host:port only"},
      {"redis://h:1", "invalid address \"redis://h:1\": give host:port only"},
  };
  for (const Case& c : cases) {
    auto ep = redis::ParseEndpoint(c.text);
    // Success and failure both end up as one string, so a single table column can hold either the
    // address or the start of the error.
    const std::string got = ep.ok() ? ep->Text() : ep.error().Message();
    EXPECT_TRUE(got.starts_with(c.want)) << c.text << " gave " << got;
  }
  auto list = redis::ParseAddresses("a:1, b:2,c");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2].Text(), "c:6379");
  // An empty entry fails the whole list instead of being skipped.
  EXPECT_FALSE(redis::ParseAddresses("a:1,,b:2").ok());
}

// A row without a mode expects kSingle; rows that expect an error leave it out too, since the mode
// is compared only for valid settings.
TEST(RedisConfig, ModesAndRefusedCombinations) {
  struct Case {
    const char* name;
    std::function<void(redis::Config&)> set;
    const char* error;  // empty: valid
    redis::Mode mode = redis::Mode::kSingle;
  };
  // Each function changes a fresh default Config, so an error can come only from the fields it
  // sets. MinIdle = 5 with MaxActive = 2, for example, is refused because the idle minimum could
  // not fit in the pool.
  const Case cases[] = {
      {"defaults", [](redis::Config&) {}, ""},
      {"sentinel", [](redis::Config& c) { c.MasterName = "m"; c.Address = "a:1,b:2"; }, "", redis::Mode::kSentinel},
      {"cluster flag", [](redis::Config& c) { c.Cluster = true; }, "", redis::Mode::kCluster},
      {"several addresses", [](redis::Config& c) { c.Address = "a:1,b:2"; }, "", redis::Mode::kCluster},
      {"protocol 3", [](redis::Config& c) { c.Protocol = 3; }, ""},
      {"protocol 4", [](redis::Config& c) { c.Protocol = 4; }, "protocol must be 2 or 3, not 4"},
      {"negative pool", [](redis::Config& c) { c.MaxActive = -1; }, "maxActive must not be negative"},
      {"negative wait", [](redis::Config& c) { c.WaitTimeout = std::chrono::seconds(-1); }, "waitTimeout must not be negative"},
      {"minIdle over maxActive", [](redis::Config& c) { c.MinIdle = 5; c.MaxActive = 2; }, "minIdle (5) must not exceed maxActive (2)"},
      {"skip verify alone", [](redis::Config& c) { c.TLSSkipVerify = true; }, "tlsSkipVerify needs tls: true"},
      {"sentinel and cluster", [](redis::Config& c) { c.MasterName = "m"; c.Cluster = true; }, "exclude each other"},
      {"cluster db", [](redis::Config& c) { c.Cluster = true; c.Db = 2; }, "db must be 0 in Cluster mode"},
      {"replicas of one server", [](redis::Config& c) { c.SlaveOnly = true; }, "slaveOnly needs"},
  };
  // Valid rows are checked for their mode, refused ones for their message, first from Validate and
  // then from the client.
  for (const Case& c : cases) {
    redis::Config cfg;
    c.set(cfg);
    base::Error err = redis::Validate(cfg);
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(redis::ModeOf(cfg), c.mode) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      // Searches for a part of the message, so a row needs to give only its telling words.
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.name << ": " << err.Message();
      // New has to refuse the same settings with Validate's own message after "redis: ", not with
      // a connection error, so these rows need no server.
      auto client = redis::Client::New(cfg);
      ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_EQ(client.error().Message(), "redis: " + err.Message());
    }
  }
}

}  // namespace
