/*
 * Checks the conversion of records to JSON and back, using the sample records of ormtest. Records
 * are filled in, written with ToJSON or ToJSONText, compared as text, and read into a fresh record
 * with FromJSON. Reading reports trouble through a base::Error that is true on failure, and a
 * failed read must leave the target as it was. The process zone is set before each test because
 * times are written and read in it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/orm/json.h"
#include "platform/orm/timestamp.h"
#include "tests/orm/records.h"

namespace {

using orm::Json;

class JsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

TEST_F(JsonTest, IncludedMembersAtTopLevelShallowestCopyWins) {
  // ID exists both in the carrier and in its Pet, with different values, so the output shows which
  // one is taken.
  ormtest::Carrier c;
  c.ID = 7;
  c.Pet.ID = 99;  // the deeper copy: neither written nor read
  c.Pet.MonID = 12;
  c.Pet.Effect = {1, 2};
  c.MapID = 3;
  c.CreateTime = orm::TimePoint(std::chrono::seconds(1797388200));
  EXPECT_EQ(orm::ToJSONText(c),
            R"({"id":7,"createTime":"2026-12-16T10:30:00+08:00","updateTime":null,"deletedAt":null,)"
            R"("mon_id":12,"effect":[1,2],"map_id":3,"remark":""})");

  ormtest::Carrier back;
  ASSERT_FALSE(orm::FromJSON(orm::ToJSON(c), &back));
  EXPECT_EQ(back.ID, 7u);
  // The id of 7 went to the outer record alone; the inner one keeps its initial 0 rather than 7 or
  // 99.
  EXPECT_EQ(back.Pet.ID, 0u);
  EXPECT_EQ(back.Pet.Effect, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(back.CreateTime, c.CreateTime);
  EXPECT_EQ(orm::ToJSON(back), orm::ToJSON(c));
}

TEST_F(JsonTest, OmitEmptyNestedRecordsAndReferences) {
  ormtest::Everything e;
  Json j = orm::ToJSON(e);
  EXPECT_EQ(j["color"].dump(), R"({"matrix":[0,0,0,0]})") << "zero members left out, the matrix kept";
  EXPECT_FALSE(j.contains("attached")) << "an empty reference is left out";
  EXPECT_TRUE(j["maybe"].is_null());

  e.Color.Alpha = 0.1f;
  e.Color.Inner = true;
  // A reference has to be set to appear at all, and reading it back must create a new Note.
  e.Attached = std::make_shared<ormtest::Note>(ormtest::Note{"shown"});
  e.Maybe = "x";
  j = orm::ToJSON(e);
  EXPECT_EQ(j["color"].dump(), R"({"alpha":0.1,"inner":true,"matrix":[0,0,0,0]})") << "floats in shortest form";
  EXPECT_EQ(j["attached"].dump(), R"({"title":"shown"})");

  ormtest::Everything back;
  ASSERT_FALSE(orm::FromJSON(j, &back));
  EXPECT_EQ(back.Color.Alpha, 0.1f);
  ASSERT_TRUE(back.Attached);
  EXPECT_EQ(back.Attached->Title, "shown");
  EXPECT_EQ(back.Maybe, "x");
}

TEST_F(JsonTest, BadMembersAreNamedAndLeaveTheRecordUnchanged) {
  // The expected texts are parts of the message and begin with the path to the bad member, with an
  // index for arrays, as in ints[1]. 256 is one above the largest 8-bit value.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"small": 256})", "small: want an unsigned 8-bit integer, got a number out of range"},
      {R"({"small": -1})", "small: want an unsigned 8-bit integer"},
      {R"({"signed32": 1.5})", "signed32: want a signed 32-bit integer, got a fractional number"},
      {R"({"name": 5})", "name: want a string, got a number"},
      {R"({"ints": [1, "x"]})", "ints[1]: want a signed 32-bit integer, got a string"},
      {R"({"color": {"alpha": "x"}})", "color.alpha: want a number, got a string"},
      {R"({"color": {"matrix": [1]}})", "color.matrix: want an array of 4 numbers, got 1"},
      {R"({"color": {"alpha": 1e300}})", "color.alpha: want a 32-bit floating-point number"},
      {R"({"when": "tomorrow"})", "when: want a time text, got \"tomorrow\""},
      {R"({"when": "9999-12-31T23:59:59Z"})", "when: want a time text, got \"9999-12-31T23:59:59Z\""},
      {R"({"attached": 3})", "attached: want an object, got a number"},
  };
  for (const auto& [text, want] : cases) {
    ormtest::Everything e;
    // Values that differ from the initial ones, so that a reader that resets the record before
    // failing is caught too.
    e.Name = "kept";
    e.Small = 4;
    base::Error err = orm::FromJSON(Json::parse(text), &e);
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.Message().find(want), std::string::npos) << err.Message();
    EXPECT_EQ(e.Name, "kept");
    EXPECT_EQ(e.Small, 4);
  }
  ormtest::Everything e;
  EXPECT_TRUE(orm::FromJSON(Json::array(), &e));
  // An unknown member is no error, and a time without an offset is taken in the process zone,
  // which gives +08:00 below.
  EXPECT_FALSE(orm::FromJSON(Json::parse(R"({"unknown": 1, "when": "2026-01-02 03:04:05"})"), &e));
  EXPECT_EQ(orm::FormatRFC3339(e.When), "2026-01-02T03:04:05+08:00");
}

}  // namespace
