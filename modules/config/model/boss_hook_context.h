// The records a boss's hook script receives: the battle side's action context and the pet,
// skill and attack records it refers to.
//
// Plain data records without operations. Each field carries one external name (lower case,
// words joined by underscores): the name scripts see it under and its JSON name. The two
// callbacks have none; scripts never see them and JSON leaves them out.
//
// Ownership: the battle side creates and fills a context, sets the callbacks it offers and
// passes it to the runner (boss_hook_runner.h), which works on that very record. References
// may be null (absent). Not thread-safe: one call at a time per context.
#pragma once
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/result.h"

namespace model {

struct BossHookPetContext {
  uint32_t PetID = 0;      // pet_id
  uint32_t CatchTime = 0;  // catch_time: names one pet of a side; switchPet takes it
  uint32_t Hp = 0;         // hp
  uint32_t MaxHp = 0;      // max_hp
};

struct BossHookSkillContext {
  uint32_t SkillID = 0;  // skill_id: useSkill takes it
  uint32_t PP = 0;       // pp
  bool CanUse = false;   // can_use
};

struct BossHookAttackContext {
  uint32_t SkillID = 0;        // skill_id
  uint32_t AttackTime = 0;     // attack_time
  uint32_t IsCritical = 0;     // is_critical
  uint32_t LostHp = 0;         // lost_hp
  int32_t GainHp = 0;          // gain_hp
  int32_t RemainHp = 0;        // remain_hp
  uint32_t MaxHp = 0;          // max_hp
  uint32_t State = 0;          // state
  float Offensive = 0;         // offensive
  std::vector<int8_t> Status;  // status
  std::vector<int8_t> Prop;    // prop
};

struct BossHookActionContext {
  bool HookAction = false;                           // hookaction: the answer when the hook gives none
  uint32_t Round = 0;                                // round
  bool IsFirst = false;                              // is_first
  std::shared_ptr<BossHookPetContext> Our;           // our (may be null)
  std::shared_ptr<BossHookPetContext> Opp;           // opp (may be null)
  std::vector<BossHookSkillContext> Skills;          // skills
  std::shared_ptr<BossHookAttackContext> OurAttack;  // our_attack (may be null)
  std::shared_ptr<BossHookAttackContext> OppAttack;  // opp_attack (may be null)
  std::string Action;                                // action
  uint32_t SkillID = 0;                              // skill_id
  uint32_t CatchTime = 0;                            // catch_time
  std::function<void(uint32_t)> UseSkillFn;          // (no name) empty = absent
  std::function<void(uint32_t)> SwitchPetFn;         // (no name) empty = absent
};

// Visits the data fields of a record in order, as v(external name, member): scalars, text,
// lists of values, references (shared_ptr, null when absent) and the list of skills.
template <class V>
void VisitFields(const BossHookPetContext& r, V&& v) {
  v("pet_id", r.PetID);
  v("catch_time", r.CatchTime);
  v("hp", r.Hp);
  v("max_hp", r.MaxHp);
}
template <class V>
void VisitFields(const BossHookSkillContext& r, V&& v) {
  v("skill_id", r.SkillID);
  v("pp", r.PP);
  v("can_use", r.CanUse);
}
template <class V>
void VisitFields(const BossHookAttackContext& r, V&& v) {
  v("skill_id", r.SkillID);
  v("attack_time", r.AttackTime);
  v("is_critical", r.IsCritical);
  v("lost_hp", r.LostHp);
  v("gain_hp", r.GainHp);
  v("remain_hp", r.RemainHp);
  v("max_hp", r.MaxHp);
  v("state", r.State);
  v("offensive", r.Offensive);
  v("status", r.Status);
  v("prop", r.Prop);
}
template <class V>
void VisitFields(const BossHookActionContext& r, V&& v) {
  v("hookaction", r.HookAction);
  v("round", r.Round);
  v("is_first", r.IsFirst);
  v("our", r.Our);
  v("opp", r.Opp);
  v("skills", r.Skills);
  v("our_attack", r.OurAttack);
  v("opp_attack", r.OppAttack);
  v("action", r.Action);
  v("skill_id", r.SkillID);
  v("catch_time", r.CatchTime);
}

// JSON form: the data fields under their external names; absent references as null.
void to_json(nlohmann::json& j, const BossHookPetContext& v);
void to_json(nlohmann::json& j, const BossHookSkillContext& v);
void to_json(nlohmann::json& j, const BossHookAttackContext& v);
void to_json(nlohmann::json& j, const BossHookActionContext& v);

// The reverse: a context filled from a JSON object by external name. Missing members are
// zero, absent or null nested records absent references, unknown members ignored. A member
// of the wrong type or out of its field's range is an error naming it by its path
// ("our.hp: want an unsigned 32-bit integer, got a string"). Callbacks stay empty.
base::Result<BossHookActionContext> BossHookActionContextFromJSON(const nlohmann::json& j);

// The members of a JSON context that name no field (BossHookActionContextFromJSON ignores
// them), each as "PATH: unknown key, ignored (did you mean NAME?)" with the closest field
// name when one is close (base::ClosestName). A key unknown in several records of one kind
// (in every skill) is reported once, for the first of them.
std::vector<std::string> UnknownContextKeys(const nlohmann::json& j);

// Writes the JSON form of `ctx` to `out` as it goes, without building a copy of it: members
// one per line, `indent` blanks per level, the object's own braces at level `depth`. A
// number JSON cannot represent (NaN, an infinity) is written as null, and its path
// ("our_attack.offensive") with its value is added to `unrepresentable`.
void WriteJSON(std::ostream& out, const BossHookActionContext& ctx, int indent, int depth,
               std::vector<std::string>* unrepresentable);

}  // namespace model
