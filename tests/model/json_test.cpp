// The JSON forms of the records, as their field tables give them.
#include "platform/orm/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/data/glow_filter.h"
#include "modules/config/model/boss.h"
#include "modules/config/model/pet.h"
#include "modules/config/model/server.h"
#include "modules/dict/model/dict.h"

namespace {

using orm::Json;

// 2026-12-16 10:30:00 in Asia/Shanghai.
orm::TimePoint Now() { return orm::TimePoint(std::chrono::seconds(1797388200)); }

// Keys come in the order in which the object is iterated, so comparing the result checks the field
// order as well as the names.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

// Fixture that fixes the time zone, because timestamps are written in local time with their
// offset: the instant of Now() reads 02:30 in UTC but 10:30:00+08:00 in the expected texts.
class ModelJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library take up the changed TZ; setenv alone changes only the environment.
    tzset();
  }
};

TEST_F(ModelJsonTest, GlowFilterLeavesOutZeroMembersButNeverTheMatrix) {
  data::GlowFilter zero;
  // All 20 numbers of the matrix are written even when they are zero, while the other members
  // vanish at zero.
  EXPECT_EQ(orm::ToJSONText(zero), R"({"matrix":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})");

  data::GlowFilter g;
  // 0xFF00FF is 16711935 in the decimal form JSON uses. The fractions used here, 0.5 and 0.25, are
  // exact in a float, so their text has no rounding digits.
  g.Color = 0xFF00FF;
  g.Alpha = 0.5f;
  g.BlurX = 8;
  g.Strength = 2;
  g.Quality = data::BitmapFilterQualityHigh;
  g.Knockout = true;
  g.ColorMatrixFilter[0] = 1;
  g.ColorMatrixFilter[19] = 0.25f;
  const std::string text = orm::ToJSONText(g);
  EXPECT_EQ(text, R"({"color":16711935,"alpha":0.5,"blurX":8,"strength":2,"quality":3,"knockout":true,)"
                  R"("matrix":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0.25]})");

  // Inside a colourful skin the filter is the nested object of "color".
  model::ColorfulSkin skin;
  skin.Color = g;
  Json j = orm::ToJSON(skin);
  EXPECT_EQ(j["color"].dump(), text);
  model::ColorfulSkin back;
  // FromJSON returns an error value that is false on success, so ASSERT_FALSE means that the
  // object was read and EXPECT_TRUE that it was refused.
  ASSERT_FALSE(orm::FromJSON(j, &back));
  EXPECT_EQ(orm::ToJSONText(back.Color), text);
  EXPECT_EQ(back.Color.ColorMatrixFilter, g.ColorMatrixFilter);

  EXPECT_TRUE(orm::FromJSON(Json::parse(R"({"color":{"matrix":[1,2]}})"), &back)) << "a matrix has 20 numbers";
  // 256 is one more than the largest 8-bit value, 255. It has to be refused, not wrapped to 0.
  EXPECT_TRUE(orm::FromJSON(Json::parse(R"({"color":{"blurX":256}})"), &back)) << "blurs are 8-bit";
}

TEST_F(ModelJsonTest, ServerRowWithAndWithoutDisplayEntry) {
  model::ServerList s;
  s.ID = 5;
  s.OnlineID = 1;
  s.Name = "s1";
  s.Port = 8080;
  s.CanPort = {8080, 8081};
  s.IsOnline = 1;
  // Without a display entry the key "server_show" is missing altogether, whereas empty strings,
  // zeros and absent times are all written out.
  EXPECT_EQ(orm::ToJSONText(s),
            R"({"id":5,"createTime":null,"updateTime":null,"deletedAt":null,"online_id":1,"name":"s1","ip":"",)"
            R"("port":8080,"is_open":0,"login_addr":"","account":"","password":"","can_port":[8080,8081],)"
            R"("is_vip":0,"is_debug":0,"owner":0,"desc":"","old_screen":"","expire_time":null,"isonline":1})");

  s.ServerShow = std::make_shared<model::ServerShow>();
  s.ServerShow->ServerID = 1;
  s.ServerShow->Name = "shown";
  s.ServerShow->ExpireTime = Now();
  Json j = orm::ToJSON(s);
  std::vector<std::string> keys = Keys(j);
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[keys.size() - 2], "server_show") << "in field order, before isonline";
  EXPECT_EQ(j["server_show"].dump(),
            R"({"id":0,"createTime":null,"updateTime":null,"deletedAt":null,"server_id":1,"name":"shown",)"
            R"("owner":0,"expire_time":"2026-12-16T10:30:00+08:00"})");

  model::ServerList back;
  ASSERT_FALSE(orm::FromJSON(j, &back));
  ASSERT_TRUE(back.ServerShow);
  EXPECT_EQ(back.ServerShow->ExpireTime, Now());
  // Comparing the two JSON forms covers every field that takes part in them, the nested entry
  // included.
  EXPECT_EQ(orm::ToJSON(back), j);
}

TEST_F(ModelJsonTest, DictInfoOptionalFieldsAreNullWhenAbsent) {
  dict::DictInfo d;
  d.TypeID = 2;
  d.Name = "n";
  d.Ordernum = 1;
  d.Value = 7;
  EXPECT_EQ(orm::ToJSONText(d), R"({"id":0,"createTime":null,"updateTime":null,"deletedAt":null,"typeId":2,)"
                                R"("name":"n","ordernum":1,"remark":null,"value":7,"parentId":null})");

  // Reads into the same `d` twice: first the optional members get values, then an explicit null
  // has to clear them again. A reader that skipped nulls would leave "r" and 3 in place.
  ASSERT_FALSE(orm::FromJSON(Json::parse(R"({"remark":"r","parentId":3})"), &d));
  EXPECT_EQ(d.Remark, "r");
  EXPECT_EQ(d.ParentID, 3);
  ASSERT_FALSE(orm::FromJSON(Json::parse(R"({"remark":null,"parentId":null})"), &d));
  EXPECT_FALSE(d.Remark.has_value());
  EXPECT_FALSE(d.ParentID.has_value());
}

TEST_F(ModelJsonTest, BossConfigRoundTrip) {
  model::BossConfig b;
  b.ID = 7;
  b.CreateTime = Now();
  b.Pet.ID = 99;  // the pet block's own copy of the base record: not part of the JSON form
  b.Pet.MonID = 301;
  b.Pet.Nature = 4;
  b.Pet.Effect = {1, 2};
  b.Pet.Lv = 60;
  b.Pet.Color = "red";
  b.Pet.Skin = 3;
  b.Pet.Hp = 5000;
  b.Pet.Prop = {9};
  b.Pet.SKill = {10001, 10002};
  b.MapID = 12;
  b.Ordernum = 2;
  b.ParentID = 1;
  b.Remark = "boss";
  b.IsCapture = 1;
  b.Script = "function hookAction(ctx) { return ctx.round > 2 }";
  b.Rule = {300, 316};

  Json j = orm::ToJSON(b);
  // The pet's fields, from mon_id to skill, stand directly in the boss object between the base
  // columns and map_id, with no nested object around them.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id",       "createTime", "updateTime", "deletedAt", "mon_id",
                                               "nature",   "effect",     "lv",         "color",     "skin",
                                               "hp",       "prop",       "skill",      "map_id",    "ordernum",
                                               "parentId", "remark",     "is_capture", "script",    "rule"}));
  // Both b.ID and b.Pet.ID are set, to 7 and 99. The single "id" key must carry the record's own.
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["skill"].dump(), "[10001,10002]");

  model::BossConfig back;
  ASSERT_FALSE(orm::FromJSON(j, &back));
  EXPECT_EQ(orm::ToJSON(back), j);
  // The 99 never reached the JSON, and reading "id" must not fill the pet's copy either, so it
  // keeps its default of 0.
  EXPECT_EQ(back.Pet.ID, 0u);
  EXPECT_EQ(back.Pet.SKill, b.Pet.SKill);
  EXPECT_EQ(back.CreateTime, b.CreateTime);
  EXPECT_EQ(back.Script, b.Script);
}

}  // namespace
