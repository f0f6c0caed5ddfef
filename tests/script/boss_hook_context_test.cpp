#include "modules/config/model/boss_hook_context.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace model {
namespace {

using nlohmann::json;

TEST(BossHookContext, JSONFormHasTheElevenDataFieldsOnly) {
  BossHookActionContext ctx;
  ctx.UseSkillFn = [](uint32_t) {};
  ctx.Our = std::make_shared<BossHookPetContext>(BossHookPetContext{1, 2, 3, 4});
  ctx.Skills = {{5, 6, true}};
  ctx.OppAttack = std::make_shared<BossHookAttackContext>();
  ctx.OppAttack->Status = {-1};
  json j = ctx;
  EXPECT_EQ(j, json::parse(R"({"hookaction":false,"round":0,"is_first":false,
      "our":{"pet_id":1,"catch_time":2,"hp":3,"max_hp":4},"opp":null,
      "skills":[{"skill_id":5,"pp":6,"can_use":true}],"our_attack":null,
      "opp_attack":{"skill_id":0,"attack_time":0,"is_critical":0,"lost_hp":0,"gain_hp":0,"remain_hp":0,
                    "max_hp":0,"state":0,"offensive":0.0,"status":[-1],"prop":[]},
      "action":"","skill_id":0,"catch_time":0})"));
}

TEST(BossHookContext, FromJSONRoundTrips) {
  json in = json::parse(R"({"hookaction":true,"round":9,"our":{"hp":3},"opp":null,"skills":[{"pp":2}],
      "our_attack":{"gain_hp":-3,"offensive":1.5,"prop":[1,-128]},"action":"x","catch_time":4294967295,"extra":1})");
  auto ctx = BossHookActionContextFromJSON(in);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  EXPECT_TRUE(ctx->HookAction);
  ASSERT_TRUE(ctx->Our);
  EXPECT_EQ(ctx->Our->Hp, 3u);
  EXPECT_FALSE(ctx->Opp);
  EXPECT_FALSE(ctx->OppAttack);
  EXPECT_EQ(ctx->OurAttack->Prop, (std::vector<int8_t>{1, -128}));
  json out = *ctx;
  EXPECT_EQ(out["our_attack"]["offensive"], 1.5);
  EXPECT_EQ(out["skills"][0]["pp"], 2);
  EXPECT_EQ(out["catch_time"], 4294967295u);
}

TEST(BossHookContext, FromJSONNamesTheMemberAtFault) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"round":"3"})", "round: want an unsigned 32-bit integer, got a string"},
      {R"({"round":-1})", "round: want an unsigned 32-bit integer, got a number"},
      {R"({"round":4294967296})", "round: want an unsigned 32-bit integer, got a number"},
      {R"({"round":1.5})", "round: want an unsigned 32-bit integer, got a fractional number"},
      {R"({"our":{"hp":true}})", "our.hp: want an unsigned 32-bit integer, got a flag"},
      {R"({"our":5})", "our: want an object or null, got a number"},
      {R"({"skills":[{}, 3]})", "skills[1]: want an object, got a number"},
      {R"({"skills":[{"can_use":1}]})", "skills[0].can_use: want a flag, got a number"},
      {R"({"opp_attack":{"status":[1,200]}})", "opp_attack.status[1]: want a signed 8-bit integer, got a number"},
      {R"({"action":null})", "action: want a string, got null"},
      {R"([1])", "want an object, got an array"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto ctx = BossHookActionContextFromJSON(json::parse(text));
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().Message(), want);
  }
}

}  // namespace
}  // namespace model
