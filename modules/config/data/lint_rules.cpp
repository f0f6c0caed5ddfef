#include "modules/config/data/lint_rules.h"

#include "common/data/glow_filter.h"
#include "modules/config/model/map.h"
#include "modules/config/model/reward.h"
#include "modules/config/service/cdk_type.h"
#include "modules/config/service/sign.h"

namespace configdata {

const std::vector<ConstantRule>& ConstantRules() {
  static const std::vector<ConstantRule> rules = [] {
    std::vector<NamedValue> stageDays;
    for (uint32_t d : service::signStageDays) stageDays.push_back({d, "signStageDays"});
    return std::vector<ConstantRule>{
        {"config_gift_cdk", "type", "CDK type",
         {{service::CDKTypeReward, "CDKTypeReward"}, {service::CDKTypeServerNaming, "CDKTypeServerNaming"}}},
        {"config_sign_in", "sign_type", "sign-in type",
         {{model::SignTypeTotal, "SignTypeTotal"}, {model::SignTypeContinuous, "SignTypeContinuous"}}},
        {"config_sign_in", "stage_days", "sign-in stage length (signStageDays)", stageDays},
        {"config_map_model", "model_type", "map model type",
         {{model::MapModelTypePet, "MapModelTypePet"}, {model::MapModelTypeNPC, "MapModelTypeNPC"}}},
        {"config_map_model", "direction", "map model direction",
         {{model::MapModelDirectionRight, "MapModelDirectionRight"},
          {model::MapModelDirectionRightDown, "MapModelDirectionRightDown"},
          {model::MapModelDirectionDown, "MapModelDirectionDown"},
          {model::MapModelDirectionLeftDown, "MapModelDirectionLeftDown"},
          {model::MapModelDirectionLeft, "MapModelDirectionLeft"},
          {model::MapModelDirectionLeftUp, "MapModelDirectionLeftUp"},
          {model::MapModelDirectionUp, "MapModelDirectionUp"},
          {model::MapModelDirectionRightUp, "MapModelDirectionRightUp"}}},
    };
  }();
  return rules;
}

const std::vector<BoundRule>& ColourFilterBounds() {
  static const std::vector<BoundRule> rules = {
      {"color", 0, "0", data::colorMax, "colorMax"},
      {"blurX", data::blurMin, "blurMin", data::blurMax, "blurMax"},
      {"blurY", data::blurMin, "blurMin", data::blurMax, "blurMax"},
      {"strength", data::strengthMin, "strengthMin", data::strengthMax, "strengthMax"},
      {"quality", data::qualityMin, "qualityMin", data::qualityMax, "qualityMax"},
  };
  return rules;
}

const std::vector<Reference>& References() {
  static const std::vector<Reference> refs = {
      // "绑定的CDK配置ID": the CDK configuration a sign-in stage is bound to.
      {"config_sign_in", "cdk_id", "config_gift_cdk", "id"},
      // "所属地图ID" / "矿产所在地图ID": the map a boss, model, node, pit or mineral lies on.
      {"config_boss", "map_id", "config_map", "map_id"},
      {"config_map_model", "map_id", "config_map", "map_id"},
      {"config_map_node", "map_id", "config_map", "map_id"},
      {"config_map_pit", "map_id", "config_map", "map_id"},
      {"config_talk", "map_id", "config_map", "map_id"},
      // "战胜规则": a boss's victory rules, by the fight rules' rule index.
      {"config_boss", "rule", "config_fight_rule", "rule_idx"},
      // The bosses of a map node and of a tower floor.
      {"config_map_node", "boss_ids", "config_boss", "id"},
      {"config_tower_1", "boss_ids", "config_boss", "id"},
      {"config_tower_110", "boss_ids", "config_boss", "id"},
      {"config_tower_500", "boss_ids", "config_boss", "id"},
      {"config_tower_600", "boss_ids", "config_boss", "id"},
      // "关联item_gift表主键": reward items, the rows of this system's item gift table.
      {"config_gift_cdk", "item_reward_ids", "config_gift_item", "id"},
      {"config_task", "item_reward_ids", "config_gift_item", "id"},
      // "父级任务ID": the parent task, by its task ID.
      {"config_task", "parent_task_id", "config_task", "task_id"},
      // A dictionary entry's type and parent entry.
      {"dict_info", "typeId", "dict_type", "id"},
      {"dict_info", "parentId", "dict_info", "id"},
      // The server a display entry shows (server_id = online_id).
      {"server_show", "server_id", "server_list", "online_id"},
  };
  return refs;
}

}  // namespace configdata
