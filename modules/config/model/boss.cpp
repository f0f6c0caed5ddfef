/*
 * Defines the field tables of the boss, pet effect and fight rule records, and the call that runs
 * a boss's script. Each table is a function-local static, built on the first call and then handed
 * out by reference, so callers share one instance. A table ties members to their JSON names and
 * column settings; a new member needs an entry here to become a column.
 */
#include "modules/config/model/boss.h"

namespace model {

const orm::FieldsOf<PetBaseConfig>& PetBaseConfig::Fields() {
  using R = PetBaseConfig;
  // mon_id and lv are not null and have no default, so an insert must supply them. The three jsonb
  // lists default to an empty array, while color and hp may be null.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(MonID, "mon_id", "not null;comment:'BOSS对应的精灵ID'"),
      ORM_FIELD(Nature, "nature", "not null;default:0;comment:'BOSS属性-性格'"),
      ORM_FIELD(Effect, "effect", "type:jsonb;not null;default:'[]';comment:'BOSS特性'"),
      ORM_FIELD(Lv, "lv", "not null;comment:'BOSS等级（LvHpMatchUser非0时此配置无效）'"),
      ORM_FIELD(Color, "color", "comment:'BOSS颜色'"),
      ORM_FIELD(Skin, "skin", "not null;default:0;comment:'BOSS皮肤ID'"),
      ORM_FIELD(Hp, "hp", "comment:'BOSS血量值（LvHpMatchUser非0时此配置无效）'"),
      ORM_FIELD(Prop, "prop", "type:jsonb;not null;default:'[]';comment:'BOSS属性'"),
      ORM_FIELD(SKill, "skill", "type:jsonb;not null;default:'[]';comment:'BOSS技能'"),
  };
  return kFields;
}

const orm::FieldsOf<BossConfig>& BossConfig::Fields() {
  using R = BossConfig;
  // Unlike the pet block's lists, rule has no default and may be null.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_INCLUDE(Pet),
      ORM_FIELD(MapID, "map_id", "not null;index;comment:'所属地图ID'"),
      ORM_FIELD(Ordernum, "ordernum", "not null;default:0;comment:'排序'"),
      ORM_FIELD(ParentID, "parentId", "column:parentId;not null;default:0"),
      ORM_FIELD(Remark, "remark", "comment:'BOSS备注'"),
      ORM_FIELD(IsCapture, "is_capture", "type:int;default:0;comment:'是否可捕捉'"),
      ORM_FIELD(Script, "script", "size:1024;default:'';comment:'BOSS脚本'"),
      ORM_FIELD(Rule, "rule", "type:jsonb;comment:'战胜规则'"),
  };
  return kFields;
}

HookAnswer BossConfig::RunHookActionScript(HookActionArg hookAction) const {
  // An empty Script still goes in as a non-null pointer, which keeps it distinct from a caller
  // without a boss.
  return model::RunHookActionScript(&Script, std::move(hookAction));
}

const orm::FieldsOf<PlayerPetSpecialEffect>& PlayerPetSpecialEffect::Fields() {
  using R = PlayerPetSpecialEffect;
  // idx_eid is a plain index, so several rows may share an Eid; the index on rule_idx below is
  // unique.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(Eid, "eid", "not null;index:idx_eid;comment:'精灵特效Eid（XML中的Eid）'"),
      ORM_FIELD(Args, "args", "type:jsonb;comment:'精灵特效参数（XML中的Args）'"),
      ORM_FIELD(Desc, "desc", "size:255;default:'';comment:'精灵特效描述（XML中的Desc）'"),
  };
  return kFields;
}

const orm::FieldsOf<FightRule>& FightRule::Fields() {
  using R = FightRule;
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(RuleIdx, "rule_idx", "not null;uniqueIndex:idx_rule_idx;comment:'规则索引（300-316）'"),
      ORM_FIELD(Args, "args", "type:jsonb;comment:'规则参数（JSON数组，对应RuleBase.args）'"),
      ORM_FIELD(Desc, "desc", "size:255;default:'';comment:'规则描述'"),
  };
  return kFields;
}

}  // namespace model
