// Tower tables: the floors of the four towers (config_tower_1, config_tower_110,
// config_tower_500, config_tower_600), which share the floor record BaseTowerConfig.
//
// Each tower record is a BaseTowerConfig under its own table name; the four tables have the
// same nine columns. A floor number is unique within one tower's table. BaseTowerConfig
// itself names no table ("this_table_should_not_exist") and is never registered. Plain
// values; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/config/model/base_config.h"

namespace model {

// One floor of a tower.
struct BaseTowerConfig : BaseConfig {
  std::string Name;
  uint32_t TowerLevel = 0;        // floor number; unique within a tower
  std::vector<uint32_t> BossIds;  // the floor's bosses

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "this_table_should_not_exist"; }

  static const orm::FieldsOf<BaseTowerConfig>& Fields();
};

struct Tower1Config : BaseTowerConfig {
  std::string TableName() const override { return "config_tower_1"; }
  static const orm::FieldsOf<Tower1Config>& Fields();
};

struct Tower110Config : BaseTowerConfig {
  std::string TableName() const override { return "config_tower_110"; }
  static const orm::FieldsOf<Tower110Config>& Fields();
};

struct Tower500Config : BaseTowerConfig {
  std::string TableName() const override { return "config_tower_500"; }
  static const orm::FieldsOf<Tower500Config>& Fields();
};

struct Tower600Config : BaseTowerConfig {
  std::string TableName() const override { return "config_tower_600"; }
  static const orm::FieldsOf<Tower600Config>& Fields();
};

}  // namespace model
