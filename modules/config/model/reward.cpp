/*
 * Maps the reward records to their database columns. Each Fields method builds a static table on
 * its first call and returns a reference to that same table afterwards, so callers may keep the
 * reference. An entry ties a member to its serialized name and to a tag string with the column's
 * type, constraints, default and comment. The columns of the base record, kwil::Model or
 * BaseConfig, come first through ORM_BASE.
 */
#include "modules/config/model/reward.h"

namespace model {

// A code row starts with one redemption by column default, while a fresh record holds 0. A count
// below 0 also passes the "not 0" test, and the operator's view reports it as unlimited.
const orm::FieldsOf<CDKConfig>& CDKConfig::Fields() {
  using R = CDKConfig;
  // valid_end_time is not null and has no default, so an insert has to supply it. The two jsonb
  // lists default to an empty array, whereas title_reward_ids is a single number with 0 as its
  // default.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(CDKCode, "cdk_code", "size:16;not null;uniqueIndex;comment:'CDK编号（唯一标识，用于玩家兑换）'"),
      ORM_FIELD(CDKType, "type", "column:type;not null;default:0;comment:'CDK类型:0普通奖励,1服务器冠名'"),
      ORM_FIELD(ExchangeRemainCount, "exchange_remain_count", "not null;default:1;comment:'CDK剩余可兑换次数（不能为0才允许兑换，支持查询where !=0）'"),
      ORM_FIELD(ItemRewardIds, "item_reward_ids", "type:jsonb;not null;default:'[]';comment:'绑定奖励物品ID数组，关联item_gift表主键'"),
      ORM_FIELD(ElfRewardIds, "elf_reward_ids", "type:jsonb;not null;default:'[]';comment:'绑定奖励精灵ID数组，关联config_pet_boss表主键'"),
      ORM_FIELD(TitleRewardIds, "title_reward_ids", "not null;default:0;comment:'绑定奖励称号'"),
      ORM_FIELD(BindUserId, "bind_user_id", "not null;default:0;comment:'绑定用户ID'"),
      ORM_FIELD(ValidEndTime, "valid_end_time", "not null;comment:'CDK有效结束时间'"),
      ORM_FIELD(Remark, "remark", "size:512;default:'';comment:'CDK备注'"),
  };
  return kFields;
}

// The two quantities name their columns and keep bare comments.
const orm::FieldsOf<ItemGift>& ItemGift::Fields() {
  using R = ItemGift;
  // Both quantities are not null without a default, so an insert has to give them; the other
  // columns listed here can fall back on theirs.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(ItemID, "item_id", "not null;default:0;comment:'物品ID，关联物品配置表主键'"),
      ORM_FIELD(IsEgg, "is_egg", "not null;default:0;comment:'是否蛋'"),
      ORM_FIELD(ItemMinCount, "item_min_count", "column:item_min_count;not null;comment:单次采集最小产出数量"),
      ORM_FIELD(ItemMaxCount, "item_max_count", "column:item_max_count;not null;comment:单次采集最大产出数量"),
      ORM_FIELD(Remark, "remark", "size:255;default:'';comment:'性别配置备注（如：默认性别规则）'"),
  };
  return kFields;
}

// The unique index covers product_id alone, not the pair with product_type. Two entries with the
// same product ID are refused even when their types differ.
const orm::FieldsOf<ShopConfig>& ShopConfig::Fields() {
  using R = ShopConfig;
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(BaseConfig),
      ORM_FIELD(ProductType, "product_type", "not null;default:0;comment:'商品类型'"),
      ORM_FIELD(ProductID, "product_id", "not null;uniqueIndex;comment:'商品ID'"),
      ORM_FIELD(LumodouPrice, "lumodou_price", "not null;default:0;comment:'砾光豆价格'"),
      ORM_FIELD(JindouPrice, "jindou_price", "not null;default:0;comment:'金豆价格'"),
  };
  return kFields;
}

// Both sign_type and stage_days name the index idx_sign_type_stage, which makes it one index over
// the pair. Rows (1, 7) and (2, 7) can stand together, but a second (1, 7) is refused. Giving the
// two tags different index names would make each column unique by itself.
const orm::FieldsOf<SignIn>& SignIn::Fields() {
  using R = SignIn;
  // cdk_id has its own unique index and no default. A fresh record holds 0 there, so at most one
  // row can be stored with the ID left at 0.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(BaseConfig),
      ORM_FIELD(SignType, "sign_type", "not null;default:1;uniqueIndex:idx_sign_type_stage;comment:'签到类别（1-累计 2-连续）'"),
      ORM_FIELD(StageDays, "stage_days", "not null;default:1;uniqueIndex:idx_sign_type_stage;comment:'签到阶段天数（0/1/3/7/14/30）'"),
      ORM_FIELD(CdkID, "cdk_id", "not null;uniqueIndex;comment:'绑定的CDK配置ID'"),
  };
  return kFields;
}

// task_id has no unique index, whatever its comment says.
const orm::FieldsOf<TaskConfig>& TaskConfig::Fields() {
  using R = TaskConfig;
  // The jsonb columns match the vector members and default to an empty array. Despite their plural
  // names, elf_reward_ids and title_reward_ids hold one number each, with 0 as the default.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(BaseConfig),
      ORM_FIELD(TaskId, "task_id", "not null;comment:'任务唯一ID'"),
      ORM_FIELD(OutState, "out_state", "not null;default:0;comment:'任务分支'"),
      ORM_FIELD(ParentTaskId, "parent_task_id", "not null;default:0;comment:'父级任务ID'"),
      ORM_FIELD(TaskType, "task_type", "not null;default:0;comment:'任务类型'"),
      ORM_FIELD(IsAcceptable, "is_acceptable", "not null;default:1;comment:'是否可以被接受'"),
      ORM_FIELD(ItemRewardIds, "item_reward_ids", "type:jsonb;not null;default:'[]';comment:'绑定奖励物品ID数组，关联item_gift表主键'"),
      ORM_FIELD(ElfRewardIds, "elf_reward_ids", "not null;default:0;comment:'绑定奖励精灵ID，关联elf_gift表主键'"),
      ORM_FIELD(RewardPetID, "reward_pet_id", "not null;default:0;comment:'宠物相关奖励生效的目标精灵ID，0表示不对已有精灵发放'"),
      ORM_FIELD(TrainSkillIDs, "train_skill_ids", "type:jsonb;not null;default:'[]';comment:'任务奖励的特训技能ID数组'"),
      ORM_FIELD(SkinIDs, "skin_ids", "type:jsonb;not null;default:'[]';comment:'任务奖励的皮肤ID数组'"),
      ORM_FIELD(TitleRewardIds, "title_reward_ids", "not null;default:0;comment:'绑定奖励称号'"),
  };
  return kFields;
}

}  // namespace model
