// The start-up registrations: which tables, in which order, and that the start-up steps are
// those registrations.
#include "modules/config/model/registrations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/dict/model/registrations.h"

namespace {

// A template because the two sides hold different element types; all it needs of either is size(),
// indexing and a run member that compares with ==. Comparing run shows that step i starts the very
// registration at place i, not merely one for a table of the same name.
template <class Registrations, class Steps>
void ExpectStepsAreTheRegistrations(const Registrations& registrations, const Steps& steps) {
  // ASSERT, not EXPECT: with unequal sizes the loop below would index past the end of
  // registrations.
  ASSERT_EQ(steps.size(), registrations.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].run, registrations[i].run) << "step " << i;
}

TEST(TableRegistrations, ConfigurationThenDictionaryInOrder) {
  std::vector<std::string> tables;
  // The braced list needs one common type, so both calls must return the same kind of container.
  // Its order puts the configuration tables ahead of the dictionary's.
  for (const auto& part : {model::Registrations(), dict::Registrations()}) {
    for (const kwil::TableRegistration& r : part) tables.push_back(r.table());
  }
  // The comparison covers order and repeats: config_map stands at places 10 and 12, and dropping
  // either one fails the test. The last two of the 28 names come from dict::Registrations().
  EXPECT_EQ(tables, (std::vector<std::string>{"config_boss_melee",
                                              "config_boss_effect",
                                              "config_boss",
                                              "config_gift_cdk",
                                              "config_egg",
                                              "config_fight_rule",
                                              "config_fusion_material",
                                              "config_fusion_pet",
                                              "config_gift_item",
                                              "config_map",
                                              "config_map_model",
                                              "config_map",
                                              "config_map_node",
                                              "config_map_pit",
                                              "config_gift_pet",
                                              "server_list",
                                              "server_show",
                                              "config_shiny",
                                              "config_shop",
                                              "config_sign_in",
                                              "config_task",
                                              "config_tower_1",
                                              "config_tower_110",
                                              "config_tower_500",
                                              "config_tower_600",
                                              "config_talk",
                                              "dict_info",
                                              "dict_type"}));

  // Each module is checked apart, so a step listed under the wrong module fails here.
  ExpectStepsAreTheRegistrations(model::Registrations(), model::TableRegistrations());
  ExpectStepsAreTheRegistrations(dict::Registrations(), dict::TableRegistrations());
}

}  // namespace
