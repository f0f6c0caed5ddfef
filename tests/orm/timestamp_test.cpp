// Times written with a zone (Z or an offset) are read without the process's time zone: the
// instant must be the one the C library's timegm gives, on every day a time point can hold.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/base/format.h"
#include "platform/orm/timestamp.h"

namespace orm {
namespace {

int64_t Seconds(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

TEST(ParseDateTimeTest, ZonedTimesAreTheInstantTheyName) {
  // Every day from 1678 to 2261 at 23:59:58, in UTC and with two offsets.
  for (int64_t day = -106000; day <= 106000; ++day) {
    const time_t at = static_cast<time_t>(day * 86400 + 86398);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&at, &tm), nullptr);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    struct Zone {
      const char* suffix;
      int64_t offset;
    };
    for (const Zone& z : {Zone{"Z", 0}, Zone{"+08:00", 8 * 3600}, Zone{"-05:30", -(5 * 3600 + 1800)}}) {
      const std::string zoned = std::string(text) + z.suffix;
      auto t = ParseDateTime(zoned, TimePoint{}, false);
      ASSERT_TRUE(t.ok()) << zoned << ": " << t.error().Message();
      ASSERT_EQ(Seconds(*t), static_cast<int64_t>(at) - z.offset) << zoned;
    }
  }
}

TEST(ParseDateTimeTest, ZonedTimesKeepTheirFractionAndBounds) {
  struct Case {
    const char* text;
    int64_t seconds;  // nothing read: -1 with `held` false
    bool held;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, true},
      {"1969-12-31T23:59:59.5Z", -1, true},
      {"2024-02-29T12:00:00+08:00", 1709179200, true},
      {"2000-03-01 00:00:00+0100", 951865200, true},
      {"1677-09-20T00:00:00Z", 0, false},
      {"2262-04-12T00:00:00Z", 0, false},
  };
  for (const Case& c : cases) {
    auto t = ParseDateTime(c.text, TimePoint{}, false);
    ASSERT_EQ(t.ok(), c.held) << c.text;
    if (!c.held) {
      EXPECT_NE(t.error().Message().find("outside the times that can be held"), std::string::npos) << c.text;
      continue;
    }
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count(), c.seconds) << c.text;
  }
  auto half = ParseDateTime("1969-12-31T23:59:59.5Z", TimePoint{}, false);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(half->time_since_epoch(), std::chrono::milliseconds(-500));
}

}  // namespace
}  // namespace orm
