// Pet tables: pets given as rewards (config_gift_pet), egg hatching (config_egg), fusion
// recipes and their materials (config_fusion_pet, config_fusion_material) and colourful skins
// (config_shiny).
//
// Plain records, one per table; each field table (pet.cpp) lists the columns in order. Table
// and group names are constants, asked of a fresh record. Not thread-safe; plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/data/glow_filter.h"
#include "common/kwil/model.h"
#include "modules/config/model/base_config.h"

namespace model {

// A pet given as a reward. It has BaseConfig's remark but no is_enable.
struct PetReward : kwil::Model {
  int32_t MonID = 0;  // the pet given
  int32_t DV = 0;     // growth value
  int32_t Nature = 0;
  int32_t Effect = 0;  // one trait ID
  int32_t Lv = 0;
  uint32_t IsEgg = 0;  // given as an egg
  std::string Remark;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_gift_pet"; }

  static const orm::FieldsOf<PetReward>& Fields();
};

// Egg hatching: parent pets and the offspring types with their chances (integer arrays).
struct Egg : BaseConfig {
  std::vector<int32_t> MalePetIDs;
  std::vector<int32_t> FemalePetIDs;
  std::vector<int32_t> OutputMons;  // offspring pet types (JSON pet_type_id)
  std::vector<int32_t> Probs;       // chance of each offspring type, by position

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_egg"; }

  static const orm::FieldsOf<Egg>& Fields();
};

// A fusion recipe: main and secondary pets, success rate and resulting pet.
struct PetFusion : BaseConfig {
  int32_t MainPetID = 0;
  std::vector<int32_t> SubPetIDs;
  int32_t Probability = 0;  // success rate in percent
  int32_t ResultPetID = 0;
  int32_t IsDefault = 0;  // 1: picked at random when no recipe matches

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_fusion_pet"; }

  static const orm::FieldsOf<PetFusion>& Fields();
};

// The four material items and four trait indexes of a fusion; all required.
struct PetFusionMaterial : BaseConfig {
  uint32_t Material1 = 0;
  uint32_t Material2 = 0;
  uint32_t Material3 = 0;
  uint32_t Material4 = 0;
  uint32_t Trait1Idx = 0;
  uint32_t Trait2Idx = 0;
  uint32_t Trait3Idx = 0;
  uint32_t Trait4Idx = 0;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_fusion_material"; }

  static const orm::FieldsOf<PetFusionMaterial>& Fields();
};

// A colourful skin: its colour filter (a jsonb column) and usage statistics.
struct ColorfulSkin : BaseConfig {
  data::GlowFilter Color;
  std::string Author;  // creator or editor
  uint32_t RefreshCount = 0;
  uint32_t UsageCount = 0;
  std::vector<uint32_t> BindElfIds;  // pets the skin is bound to; empty: none in particular
  uint32_t ElfProbability = 0;       // chance for a wild pet, 0 to 10000
  uint32_t VoteCount = 0;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_shiny"; }

  static const orm::FieldsOf<ColorfulSkin>& Fields();
};

}  // namespace model
