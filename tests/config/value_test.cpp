// Lookup of dotted keys, emptiness and the conversions to text and boolean.
#include <gtest/gtest.h>

#include <limits>

#include "platform/config/config.h"

namespace {

using conf::Value;

// Pins down the basic rules for configuration values on small trees parsed from JSON text. Lookup
// walks a dotted path and returns a pointer, null when any step fails, and IsEmpty accepts that
// null directly. ToText and ToBool then convert what was found, and the name helpers map keys to
// environment variables and compare loosely spelled names. The tests share no state and can run in
// any order.
TEST(Lookup, DottedPathsListsAndLetterCase) {
  Value root = Value::parse(R"({"server": {"address": 1, "hosts": ["a", {"port": 2}]}, "Top": true, "7": "x"})");
  EXPECT_EQ(*conf::Lookup(root, "server.address"), 1);
  EXPECT_EQ(*conf::Lookup(root, "server.hosts.0"), "a");
  EXPECT_EQ(*conf::Lookup(root, "server.hosts.1.port"), 2);
  EXPECT_EQ(*conf::Lookup(root, "7"), "x");  // a section's digit-named key
  // Each miss gives null rather than an error: an index past the end, a word used as an index, a
  // step into a number, another letter case, and the empty last part after a trailing dot.
  EXPECT_EQ(conf::Lookup(root, "server.hosts.2"), nullptr);
  EXPECT_EQ(conf::Lookup(root, "server.hosts.x"), nullptr);
  EXPECT_EQ(conf::Lookup(root, "server.address.more"), nullptr);
  EXPECT_EQ(conf::Lookup(root, "top"), nullptr);
  EXPECT_EQ(conf::Lookup(root, "Server.address"), nullptr);
  EXPECT_EQ(conf::Lookup(root, "server."), nullptr);
}

TEST(Values, Emptiness) {
  EXPECT_TRUE(conf::IsEmpty(nullptr));
  for (const char* empty : {"null", "\"\"", "0", "0.0", "false", "[]", "{}"}) {
    Value v = Value::parse(empty);
    EXPECT_TRUE(conf::IsEmpty(&v)) << empty;
  }
  // Text is empty only when it has no characters, so "0" and a blank count as set. Lists and
  // sections go by size, whatever their elements hold.
  for (const char* full : {"\"0\"", "\" \"", "1", "-1", "0.5", "true", "[0]", "{\"a\":null}"}) {
    Value v = Value::parse(full);
    EXPECT_FALSE(conf::IsEmpty(&v)) << full;
  }
  Value big = std::numeric_limits<uint64_t>::max();
  EXPECT_FALSE(conf::IsEmpty(&big));
}

TEST(Values, ToText) {
  // Whole floating-point numbers lose their fraction, so 100.0 gives "100". Lists and sections
  // become compact JSON.
  const std::pair<Value, const char*> cases[] = {
      {"text", "text"},
      {8081, "8081"},
      {-3, "-3"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.5, "1.5"},
      {100.0, "100"},
      {0.1, "0.1"},
      {true, "true"},
      {false, "false"},
      {nullptr, ""},
      {Value::parse(R"([1, "a"])"), R"([1,"a"])"},
      {Value::parse(R"({"k": 2})"), R"({"k":2})"},
      {Value::array({std::string("\xff")}), "[\"\xef\xbf\xbd\"]"},  // invalid UTF-8 does not throw
  };
  // By default dump throws on invalid UTF-8, so the failure message asks for replacement too.
  for (const auto& [v, want] : cases) EXPECT_EQ(conf::ToText(v), want) << v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

TEST(Values, ToBool) {
  for (const char* f : {"", "0", "f", "F", "false", "FALSE", "No", "no", "off", "OFF"}) {
    EXPECT_FALSE(conf::ToBool(Value(f))) << f;
  }
  // Text is compared with the false words and never read as a number, which makes "00" true.
  for (const char* t : {"1", "t", "true", "yes", "on", "anything", " ", "00"}) {
    EXPECT_TRUE(conf::ToBool(Value(t))) << t;
  }
  EXPECT_TRUE(conf::ToBool(Value(true)));
  EXPECT_FALSE(conf::ToBool(Value(false)));
  EXPECT_TRUE(conf::ToBool(Value(-2)));
  EXPECT_FALSE(conf::ToBool(Value(0)));
  // Numbers are compared with zero without rounding, so 0.25 is true.
  EXPECT_TRUE(conf::ToBool(Value(0.25)));
  EXPECT_FALSE(conf::ToBool(Value(0.0)));
  EXPECT_FALSE(conf::ToBool(Value(nullptr)));
  EXPECT_FALSE(conf::ToBool(Value::array()));
  EXPECT_TRUE(conf::ToBool(Value::parse("[0]")));
}

TEST(Names, EnvNameAndLooseEquality) {
  EXPECT_EQ(conf::EnvName("vorlane.file.oss.accessKeyID"), "VORLANE_FILE_OSS_ACCESSKEYID");
  EXPECT_EQ(conf::EnvName("server.address"), "SERVER_ADDRESS");
  // Case, underscores and hyphens are ignored, but all other characters must match to the end of
  // both names.
  EXPECT_TRUE(conf::LooseNameEquals("maxIdle", "max_idle"));
  EXPECT_TRUE(conf::LooseNameEquals("MAXIDLE", "max-idle"));
  EXPECT_TRUE(conf::LooseNameEquals("sentinel_user", "SentinelUser"));
  EXPECT_FALSE(conf::LooseNameEquals("maxIdle", "maxIdles"));
  EXPECT_FALSE(conf::LooseNameEquals("db", "d"));
}

}  // namespace
