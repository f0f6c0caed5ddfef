/*
 * Defines the floor columns once, in BaseTowerConfig, and lets the four tower records take that
 * list over whole. A column added to the base list therefore reaches all four tower tables.
 */
#include "modules/config/model/tower.h"

namespace model {

// The unique index on tower_level takes each tower's table name (idx_config_tower_1_tower_level).
const orm::FieldsOf<BaseTowerConfig>& BaseTowerConfig::Fields() {
  using R = BaseTowerConfig;
  // boss_ids has neither a not-null rule nor a default, so a row inserted without it holds NULL
  // rather than an empty array.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(BaseConfig),
      ORM_FIELD(Name, "name", "size:100;default:'';comment:'name'"),
      ORM_FIELD(TowerLevel, "tower_level", "not null;default:0;uniqueIndex;comment:'tower level'"),
      ORM_FIELD(BossIds, "boss_ids", "type:jsonb;comment:'boss ids'"),
  };
  return kFields;
}

// The tower adds no column of its own. It still needs its own table, because FieldsOf is typed by
// the record; the same holds for the three towers below.
const orm::FieldsOf<Tower1Config>& Tower1Config::Fields() {
  using R = Tower1Config;
  static const orm::FieldsOf<R> kFields{ORM_BASE(BaseTowerConfig)};
  return kFields;
}

const orm::FieldsOf<Tower110Config>& Tower110Config::Fields() {
  using R = Tower110Config;
  static const orm::FieldsOf<R> kFields{ORM_BASE(BaseTowerConfig)};
  return kFields;
}

const orm::FieldsOf<Tower500Config>& Tower500Config::Fields() {
  using R = Tower500Config;
  static const orm::FieldsOf<R> kFields{ORM_BASE(BaseTowerConfig)};
  return kFields;
}

const orm::FieldsOf<Tower600Config>& Tower600Config::Fields() {
  using R = Tower600Config;
  static const orm::FieldsOf<R> kFields{ORM_BASE(BaseTowerConfig)};
  return kFields;
}

}  // namespace model
