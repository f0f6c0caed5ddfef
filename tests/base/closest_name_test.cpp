#include "platform/base/closest_name.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ClosestName, SuggestsPlausibleSlipsOnly) {
  const std::vector<std::string_view> node = {"host", "port", "user", "pass", "name", "type", "link", "extra",
                                              "role", "debug", "prefix", "dryRun", "weight", "charset", "timezone"};
  const std::vector<std::string_view> hook = {"round", "maxHp", "hp", "status", "skills"};
  struct Case {
    std::string_view name;
    const std::vector<std::string_view>* candidates;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"password", &node, "pass"},  // written out longer
      {"hostname", &node, "host"},
      {"na", &node, std::nullopt},     // two letters begin too many names to suggest one
      {"pas", &node, "pass"},
      {"prot", &node, "port"},             // a swap of neighbours is one slip
      {"time_zone", &node, "timezone"},    // separators and case do not count
      {"DRY_RUN", &node, "dryRun"},
      {"weigth", &node, "weight"},
      {"rounds", &hook, "round"},
      {"maxhp", &hook, "maxHp"},
      {"zzzzzzzz", &node, std::nullopt},
      {"", &node, std::nullopt},
      {std::string_view("hostttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt"), &node, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ClosestName(c.name, *c.candidates), c.want) << c.name;
}

}  // namespace
}  // namespace base
