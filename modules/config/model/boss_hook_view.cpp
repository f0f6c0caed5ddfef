#include "modules/config/model/boss_hook_view.h"

namespace model {
namespace {

using script::Field;
using script::ListType;
using script::RecordType;
using script::Store;
using script::ValueField;
using script::ViewScope;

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

// Lists of signed 8-bit values (status, prop).
using Int8s = std::vector<int8_t>;
const ListType kInt8List = {
    "Int8List",
    [](void* l) { return static_cast<Int8s*>(l)->size(); },
    [](void* l, size_t n) { static_cast<Int8s*>(l)->resize(n); },
    [](JSContext*, ViewScope&, void* l, size_t i, JS::MutableHandleValue out) {
      out.setInt32((*static_cast<Int8s*>(l))[i]);
      return true;
    },
    [](JSContext* cx, void* l, size_t i, JS::HandleValue v) {
      int8_t converted = 0;
      Store s = script::StoreInt8(cx, v, &converted);
      if (s != Store::kDone) return s;
      auto* list = static_cast<Int8s*>(l);
      if (i >= list->size()) list->resize(i + 1);
      (*list)[i] = converted;
      return Store::kDone;
    },
    nullptr,
};

using Skills = std::vector<BossHookSkillContext>;
const ListType kSkillList = {
    "SkillList",
    [](void* l) { return static_cast<Skills*>(l)->size(); },
    [](void* l, size_t n) { static_cast<Skills*>(l)->resize(n); },
    [](JSContext* cx, ViewScope& scope, void* l, size_t i, JS::MutableHandleValue out) {
      return scope.ElementView(SkillType(), kSkillList, l, i, out);
    },
    nullptr,
    [](void* l, size_t i) -> void* {
      auto* skills = static_cast<Skills*>(l);
      return i < skills->size() ? &(*skills)[i] : nullptr;
    },
};

template <auto M>
Field Int8ListField(const char* tag) {
  return Field{tag,
               [](JSContext*, ViewScope& scope, void* r, JS::MutableHandleValue out) {
                 return scope.ListView(kInt8List, &(static_cast<BossHookAttackContext*>(r)->*M), out);
               },
               nullptr};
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
      Int8ListField<&BossHookAttackContext::Status>("status"),
      Int8ListField<&BossHookAttackContext::Prop>("prop"),
  });
  return type;
}

// A reference field: the referenced record's view, or null.
template <auto M, const RecordType& (*Type)()>
Field RefField(const char* tag) {
  return Field{tag,
               [](JSContext*, ViewScope& scope, void* r, JS::MutableHandleValue out) {
                 return scope.RecordView(Type(), (static_cast<BossHookActionContext*>(r)->*M).get(), out);
               },
               nullptr};
}

const RecordType& ActionType() {
  static const RecordType type("BossHookActionContext", {
      ValueField<&BossHookActionContext::HookAction>("hookaction"),
      ValueField<&BossHookActionContext::Round>("round"),
      ValueField<&BossHookActionContext::IsFirst>("is_first"),
      RefField<&BossHookActionContext::Our, PetType>("our"),
      RefField<&BossHookActionContext::Opp, PetType>("opp"),
      Field{"skills",
            [](JSContext*, ViewScope& scope, void* r, JS::MutableHandleValue out) {
              return scope.ListView(kSkillList, &static_cast<BossHookActionContext*>(r)->Skills, out);
            },
            nullptr},
      RefField<&BossHookActionContext::OurAttack, AttackType>("our_attack"),
      RefField<&BossHookActionContext::OppAttack, AttackType>("opp_attack"),
      ValueField<&BossHookActionContext::Action>("action"),
      ValueField<&BossHookActionContext::SkillID>("skill_id"),
      ValueField<&BossHookActionContext::CatchTime>("catch_time"),
      Field{"-", nullptr, nullptr},  // UseSkillFn
      Field{"-", nullptr, nullptr},  // SwitchPetFn
  });
  return type;
}

}  // namespace

bool BossHookActionContextView(JSContext* cx, ViewScope& scope, BossHookActionContext* ctx,
                               JS::MutableHandleValue out) {
  return scope.RecordView(ActionType(), ctx, out);
}

}  // namespace model
