/*
 * Describes the pet reward, egg, fusion and skin records to the ORM, one static table per record,
 * built when its Fields() is first called and shared by later callers. PetReward builds on
 * kwil::Model directly and the other records on BaseConfig, whose columns come before their own.
 * The tags set types, defaults and null rules; ranges and links between columns appear only in the
 * column comments, so code that writes the rows has to keep them.
 */
#include "modules/config/model/pet.h"

namespace model {

const orm::FieldsOf<PetReward>& PetReward::Fields() {
  using R = PetReward;
  // mon_id, effect and lv are not null and have no default, so a handwritten insert must supply
  // them; dv, nature and is_egg fall back to 0.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(MonID, "mon_id", "not null;comment:'BOSS对应的精灵ID'"),
      ORM_FIELD(DV, "dv", "not null;default:0;comment:'成长值'"),
      ORM_FIELD(Nature, "nature", "not null;default:0;comment:'BOSS属性-性格'"),
      ORM_FIELD(Effect, "effect", "not null;comment:'BOSS特性'"),
      ORM_FIELD(Lv, "lv", "not null;comment:'BOSS等级（LvHpMatchUser非0时此配置无效）'"),
      ORM_FIELD(IsEgg, "is_egg", "not null;default:0;comment:'是否蛋'"),
      ORM_FIELD(Remark, "remark", "size:255;default:'';comment:'性别配置备注（如：默认性别规则）'"),
  };
  return kFields;
}

const orm::FieldsOf<Egg>& Egg::Fields() {
  using R = Egg;
  // OutputMons is stored as pet_type_id and matched with probs by position, so edit the two
  // together: with types [11,12] and probs [70,30], removing only 11 would give 12 the chance 70.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(BaseConfig),
      ORM_FIELD(MalePetIDs, "male_pet_ids", "type:int[];comment:'雄性宠物ID列表（如：[1001,1002]）'"),
      ORM_FIELD(FemalePetIDs, "female_pet_ids", "type:int[];comment:'雌性宠物ID列表（如：[1001,1002]）'"),
      ORM_FIELD(OutputMons, "pet_type_id", "type:int[];not null;comment:'宠物类型ID'"),
      ORM_FIELD(Probs, "probs", "type:int[];not null;comment:'对应子代宠物类型的概率（如：[50,50]表示均等概率）'"),
  };
  return kFields;
}

// The pets named in the comments are examples only.
const orm::FieldsOf<PetFusion>& PetFusion::Fields() {
  using R = PetFusion;
  // sub_pet_ids is the one column listed here that may be NULL; the others are required, and of
  // those only is_default has a default.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(BaseConfig),
      ORM_FIELD(MainPetID, "main_pet_id", "not null;comment:'主宠物ID（如：霜鬃貘）'"),
      ORM_FIELD(SubPetIDs, "sub_pet_ids", "type:int[];comment:'副宠物IDs（如：1,2,3）'"),
      ORM_FIELD(Probability, "probability", "not null;comment:'融合成功率（百分比，如80代表80%）'"),
      ORM_FIELD(ResultPetID, "result_pet_id", "not null;comment:'融合结果宠物ID（如：雷羽鸮、苔甲龟）'"),
      ORM_FIELD(IsDefault, "is_default", "not null;default:0;comment:'是否默认配方（1:默认配方，0:非默认；所有配方不匹配时随机选默认配方）'"),
  };
  return kFields;
}

const orm::FieldsOf<PetFusionMaterial>& PetFusionMaterial::Fields() {
  using R = PetFusionMaterial;
  // not null keeps out NULL but not 0, the value a fresh record has in all eight members. No tag
  // asks for distinct materials, so one item may fill several slots.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(BaseConfig),
      ORM_FIELD(Material1, "material1", "not null;comment:'材料1ID（如400030）'"),
      ORM_FIELD(Material2, "material2", "not null;comment:'材料2ID（如400030）'"),
      ORM_FIELD(Material3, "material3", "not null;comment:'材料3ID（如400028）'"),
      ORM_FIELD(Material4, "material4", "not null;comment:'材料4ID（如400030）'"),
      ORM_FIELD(Trait1Idx, "trait1_idx", "not null;comment:'特性1索引（如1008）'"),
      ORM_FIELD(Trait2Idx, "trait2_idx", "not null;comment:'特性2索引（如1018）'"),
      ORM_FIELD(Trait3Idx, "trait3_idx", "not null;comment:'特性3索引（如1023）'"),
      ORM_FIELD(Trait4Idx, "trait4_idx", "not null;comment:'特性4索引（如1031）'"),
  };
  return kFields;
}

const orm::FieldsOf<ColorfulSkin>& ColorfulSkin::Fields() {
  using R = ColorfulSkin;
  // elf_probability counts in ten-thousandths, unlike the percent of PetFusion's probability: 80
  // means 0.8% here and 80% there. bind_elf_ids is never NULL, and a skin bound to no pet has the
  // empty array '[]'. Being jsonb, it cannot carry a foreign key, so the database does not check
  // its IDs against config_pet_boss.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(BaseConfig),
      ORM_FIELD(Color, "color", "type:jsonb;not null;comment:'炫彩皮肤颜色（唯一标识每条配置）'"),
      ORM_FIELD(Author, "author", "size:64;not null;default:'';comment:'炫彩皮肤配置作者（创建人/配置者名称）'"),
      ORM_FIELD(RefreshCount, "refresh_count", "not null;default:0;comment:'累计刷新次数（炫彩皮肤外观刷新次数统计）'"),
      ORM_FIELD(UsageCount, "usage_count", "not null;default:0;comment:'累计使用次数（炫彩皮肤使用次数统计）'"),
      ORM_FIELD(BindElfIds, "bind_elf_ids", "type:jsonb;not null;default:'[]';comment:'绑定精灵ID数组，关联config_pet_boss表主键，空数组表示未绑定具体精灵'"),
      ORM_FIELD(ElfProbability, "elf_probability", "not null;default:0;comment:'野生精灵概率（0-10000）'"),
      ORM_FIELD(VoteCount, "vote_count", "not null;default:0;comment:'投票次数'"),
  };
  return kFields;
}

}  // namespace model
