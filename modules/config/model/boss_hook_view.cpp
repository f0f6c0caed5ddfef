/*
 * Lets a boss script read and write the caller's battle records as if they were script objects.
 * Static tables pair each name a script sees with a C++ member, and BossHookActionContextView
 * hands the root table, ActionType, to the caller's ViewScope. The root names the pet, skill and
 * attack tables by function address, and Child finds the nested record or list, so the tables
 * describe battle data but hold none.
 */
#include "modules/config/model/boss_hook_view.h"

namespace model {
namespace {

using script::Field;
using script::ListField;
using script::ListType;
using script::RecordRefField;
using script::RecordType;
using script::ValueField;

const RecordType& PetType() {
  static const RecordType type("BossHookPetContext", {
      ValueField<&BossHookPetContext::PetID>("pet_id"),
      ValueField<&BossHookPetContext::CatchTime>("catch_time"),
      ValueField<&BossHookPetContext::Hp>("hp"),
      ValueField<&BossHookPetContext::MaxHp>("max_hp"),
  });
  return type;
}

const RecordType& SkillType() {
  static const RecordType type("BossHookSkillContext", {
      ValueField<&BossHookSkillContext::SkillID>("skill_id"),
      ValueField<&BossHookSkillContext::PP>("pp"),
      ValueField<&BossHookSkillContext::CanUse>("can_use"),
  });
  return type;
}

constexpr ListType kInt8List = script::VectorList<int8_t>("Int8List");
// The address of SkillType is a constant, which constexpr needs; calling SkillType() here would
// not compile, as its table is built at run time.
constexpr ListType kSkillList = script::RecordList<BossHookSkillContext>("SkillList", &SkillType);

// The record or list a member refers to (nullptr when absent).
template <auto M>
void* Child(void* record) {
  using R = typename script::detail::MemberOf<decltype(M)>::Record;
  // The cast from void* is unchecked: `record` must point to the class that declares M. The result
  // loses its type as well, so a table entry must pair Child with the matching table, as Our with
  // PetType; a wrong pair still compiles.
  auto& member = static_cast<R*>(record)->*M;
  if constexpr (requires { member.get(); }) {
    return member.get();
  } else {
    // A member without get() is part of the record itself, so this branch never gives nullptr, and
    // the address is good only while the record lives.
    return &member;
  }
}

const RecordType& AttackType() {
  static const RecordType type("BossHookAttackContext", {
      ValueField<&BossHookAttackContext::SkillID>("skill_id"),
      ValueField<&BossHookAttackContext::AttackTime>("attack_time"),
      ValueField<&BossHookAttackContext::IsCritical>("is_critical"),
      ValueField<&BossHookAttackContext::LostHp>("lost_hp"),
      ValueField<&BossHookAttackContext::GainHp>("gain_hp"),
      ValueField<&BossHookAttackContext::RemainHp>("remain_hp"),
      ValueField<&BossHookAttackContext::MaxHp>("max_hp"),
      ValueField<&BossHookAttackContext::State>("state"),
      ValueField<&BossHookAttackContext::Offensive>("offensive"),
      ListField("status", &Child<&BossHookAttackContext::Status>, kInt8List),
      ListField("prop", &Child<&BossHookAttackContext::Prop>, kInt8List),
  });
  return type;
}

const RecordType& ActionType() {
  // Scripts spell these names, so renaming one breaks them; note `hookaction`, without an
  // underscore, beside `is_first`. The two callbacks have entries without a name, since scripts
  // reach them through useSkill and switchPet.
  static const RecordType type("BossHookActionContext", {
      ValueField<&BossHookActionContext::HookAction>("hookaction"),
      ValueField<&BossHookActionContext::Round>("round"),
      ValueField<&BossHookActionContext::IsFirst>("is_first"),
      RecordRefField("our", &Child<&BossHookActionContext::Our>, &PetType),
      RecordRefField("opp", &Child<&BossHookActionContext::Opp>, &PetType),
      ListField("skills", &Child<&BossHookActionContext::Skills>, kSkillList),
      RecordRefField("our_attack", &Child<&BossHookActionContext::OurAttack>, &AttackType),
      RecordRefField("opp_attack", &Child<&BossHookActionContext::OppAttack>, &AttackType),
      ValueField<&BossHookActionContext::Action>("action"),
      ValueField<&BossHookActionContext::SkillID>("skill_id"),
      ValueField<&BossHookActionContext::CatchTime>("catch_time"),
      script::HiddenField(),  // UseSkillFn
      script::HiddenField(),  // SwitchPetFn
  });
  return type;
}

}  // namespace

bool BossHookActionContextView(JSContext* cx, script::ViewScope& scope, BossHookActionContext* ctx,
                               JS::MutableHandleValue out) {
  return scope.RecordView(ActionType(), ctx, out);
}

}  // namespace model
