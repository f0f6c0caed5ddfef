// Boss tables: the pet block every boss carries (config_boss_melee), the bosses placed on maps
// (config_boss), special effects of pets (config_boss_effect) and fight rules
// (config_fight_rule).
//
// Plain records, one per table; each field table (boss.cpp) lists the columns in order. Table
// and group names are constants, asked of a fresh record. Not thread-safe; plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/kwil/model.h"
#include "modules/config/model/boss_hook_runner.h"

namespace model {

// The pet a boss fights as. A table of its own, and included in place in every BossConfig.
struct PetBaseConfig : kwil::Model {
  int32_t MonID = 0;             // the pet's ID
  int32_t Nature = 0;            // its nature
  std::vector<uint32_t> Effect;  // trait IDs
  int32_t Lv = 0;                // level; no effect while LvHpMatchUser is set
  std::string Color;
  int32_t Skin = 0;             // skin ID
  int32_t Hp = 0;               // hit points; ignored like Lv
  std::vector<uint32_t> Prop;   // attributes
  std::vector<uint32_t> SKill;  // skill IDs (column s_kill, JSON skill)

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_boss_melee"; }

  static const orm::FieldsOf<PetBaseConfig>& Fields();
};

// A boss on a map: the base columns, the pet block, then its own columns. Its Model appears
// twice (directly and inside Pet); the table has one set of base columns, and its deleted_at
// index lists that column once per copy.
struct BossConfig : kwil::Model {
  PetBaseConfig Pet;     // included in place; its own Model gives no columns
  int32_t MapID = 0;     // the map the boss belongs to; indexed
  int32_t Ordernum = 0;  // sort order
  int32_t ParentID = 0;  // parent entry (column parentId)
  std::string Remark;
  int64_t IsCapture = 0;       // whether the boss can be captured
  std::string Script;          // the hook-action script, JavaScript
  std::vector<uint32_t> Rule;  // victory rule IDs

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_boss"; }

  // Runs Script for one hook call (boss_hook_runner.h gives the contract); reads nothing but
  // Script. A caller holding no boss calls model::RunHookActionScript(nullptr, ...) instead.
  HookAnswer RunHookActionScript(HookActionArg hookAction) const;

  static const orm::FieldsOf<BossConfig>& Fields();
};

// A special effect of a pet, as the effect's XML entry describes it.
struct PlayerPetSpecialEffect : kwil::Model {
  uint32_t Eid = 0;           // effect ID; indexed as idx_eid
  std::vector<int64_t> Args;  // effect arguments
  std::string Desc;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_boss_effect"; }

  static const orm::FieldsOf<PlayerPetSpecialEffect>& Fields();
};

// A fight rule: its index (unique, idx_rule_idx) and arguments.
struct FightRule : kwil::Model {
  uint32_t RuleIdx = 0;       // 300 to 316
  std::vector<int64_t> Args;  // rule arguments, a JSON array
  std::string Desc;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_fight_rule"; }

  static const orm::FieldsOf<FightRule>& Fields();
};

}  // namespace model
