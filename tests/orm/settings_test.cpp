/*
 * Pins down the two text rules behind field lists: how a settings string splits into items, and
 * how a member name becomes a column name. Both tests run tables of input and expected output,
 * naming the failing input.
 */
#include <gtest/gtest.h>

#include "platform/orm/settings.h"

namespace {

TEST(Settings, ItemsKeysAndValues) {
  struct Case {
    const char* text;
    std::vector<std::tuple<std::string, std::string, bool>> items;  // key, value, flag
  };
  // Items split at semicolons and blank ones vanish. A key ends at the first colon and is trimmed
  // and lowercased, while its value keeps case and spaces. "index,priority:1" therefore has the
  // key "index,priority", not "index". An item without a colon is a flag.
  const Case cases[] = {
      {"", {}},
      {" ; ;;", {}},
      {"not null;default:0", {{"not null", "", true}, {"default", "0", false}}},
      {" Not Null ;DEFAULT:'a'", {{"not null", "", true}, {"default", "'a'", false}}},
      // The value is the rest of the item, ":" included, exactly as written.
      {"comment:'是否启用（1:启用，0:禁用）'", {{"comment", "'是否启用（1:启用，0:禁用）'", false}}},
      {"comment: spaced ", {{"comment", " spaced ", false}}},
      {"index,priority:1", {{"index,priority", "1", false}}},
      {"-", {{"-", "", true}}},
      {"uniqueIndex:idx_a,priority:2", {{"uniqueindex", "idx_a,priority:2", false}}},
  };
  for (const Case& c : cases) {
    auto s = orm::Settings::Parse(c.text);
    // Stops the test on a count mismatch, as the loop below indexes both lists.
    ASSERT_EQ(s.items().size(), c.items.size()) << c.text;
    for (size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(s.items()[i].key, std::get<0>(c.items[i])) << c.text;
      EXPECT_EQ(s.items()[i].value, std::get<1>(c.items[i])) << c.text;
      EXPECT_EQ(s.items()[i].flag, std::get<2>(c.items[i])) << c.text;
    }
  }
  auto s = orm::Settings::Parse("size:10;size:20;not null");
  EXPECT_EQ(s.Get("size"), "20") << "the last item of a key counts";
  EXPECT_TRUE(s.Has("not null"));
  EXPECT_FALSE(s.Get("not null")) << "a flag has no value";
}

TEST(ColumnName, DerivedNames) {
  // A run of capitals is one word up to the capital that starts the next: CDKCode gives cdk_code,
  // and SKill gives s_kill. A plural s stays with its run, so MalePetIDs ends in ids. Digits open
  // no new word, and an existing underscore is not doubled.
  const std::pair<const char*, const char*> cases[] = {
      {"MonID", "mon_id"},           {"MalePetIDs", "male_pet_ids"}, {"CDKCode", "cdk_code"},
      {"SKill", "s_kill"},           {"DV", "dv"},                   {"HP", "hp"},
      {"IP", "ip"},                  {"Trait1Idx", "trait1_idx"},    {"Material1", "material1"},
      {"Shinyid", "shinyid"},        {"IsVip", "is_vip"},            {"DeletedAt", "deleted_at"},
      {"ID", "id"},                  {"TrainSkillIDs", "train_skill_ids"}, {"ItemRewardIds", "item_reward_ids"},
      {"OnlineID", "online_id"},     {"ExchangeRemainCount", "exchange_remain_count"},
      {"CDKType", "cdk_type"},       {"TaskId", "task_id"},          {"ItemIDS", "item_ids"},
      {"already_snake", "already_snake"}, {"Under_Score", "under_score"}, {"", ""},
  };
  for (const auto& [field, column] : cases) EXPECT_EQ(orm::ColumnName(field), column) << field;
}

}  // namespace
