// Reward tables: redemption codes (config_gift_cdk), reward items (config_gift_item), the shop
// (config_shop), sign-in stages (config_sign_in) and tasks (config_task); the sign-in kinds.
//
// Plain records, one per table; each field table (reward.cpp) lists the columns in order.
// Table and group names are constants, asked of a fresh record. Not thread-safe; plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/kwil/model.h"
#include "modules/config/model/base_config.h"
#include "platform/orm/field_codec.h"

namespace model {

// Sign-in kinds (SignIn::SignType).
inline constexpr uint32_t SignTypeTotal = 1;       // cumulative
inline constexpr uint32_t SignTypeContinuous = 2;  // consecutive

// A redemption code with its rewards. The code is unique; its type is the column type.
struct CDKConfig : kwil::Model {
  std::string CDKCode;              // 16 characters
  uint32_t CDKType = 0;             // service::CDKType*
  int64_t ExchangeRemainCount = 0;  // redemptions left; redeemable while not 0
  std::vector<uint32_t> ItemRewardIds;
  std::vector<uint32_t> ElfRewardIds;  // reward pets
  uint32_t TitleRewardIds = 0;         // reward title
  uint32_t BindUserId = 0;             // user the code is bound to
  orm::TimePoint ValidEndTime{};       // end of validity; required
  std::string Remark;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_gift_cdk"; }

  static const orm::FieldsOf<CDKConfig>& Fields();
};

// An item given as a reward. It has BaseConfig's remark but no is_enable.
struct ItemGift : kwil::Model {
  int64_t ItemID = 0;
  uint32_t IsEgg = 0;
  int64_t ItemMinCount = 0;   // least quantity yielded by one collection
  uint32_t ItemMaxCount = 0;  // greatest quantity yielded by one collection
  std::string Remark;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_gift_item"; }

  static const orm::FieldsOf<ItemGift>& Fields();
};

// A shop entry; the product ID is unique.
struct ShopConfig : BaseConfig {
  uint32_t ProductType = 0;
  int64_t ProductID = 0;
  int32_t LumodouPrice = 0;  // price in 砾光 beans
  int32_t JindouPrice = 0;   // price in gold beans

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_shop"; }

  static const orm::FieldsOf<ShopConfig>& Fields();
};

// A sign-in stage. (sign_type, stage_days) is unique, and so is cdk_id: a CDK configuration is
// bound to one stage at most.
struct SignIn : BaseConfig {
  uint32_t SignType = 0;   // SignType*
  uint32_t StageDays = 0;  // one of service::signStageDays
  uint32_t CdkID = 0;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_sign_in"; }

  static const orm::FieldsOf<SignIn>& Fields();
};

// A task and its rewards. Its reward pet is a single ID, unlike a CDK's list.
struct TaskConfig : BaseConfig {
  uint32_t TaskId = 0;
  int64_t OutState = 0;  // task branch
  uint32_t ParentTaskId = 0;
  uint32_t TaskType = 0;
  uint32_t IsAcceptable = 0;
  std::vector<uint32_t> ItemRewardIds;
  uint32_t ElfRewardIds = 0;
  uint32_t RewardPetID = 0;  // pet that pet-related rewards apply to; 0: not to an owned pet
  std::vector<uint32_t> TrainSkillIDs;
  std::vector<uint32_t> SkinIDs;
  uint32_t TitleRewardIds = 0;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_task"; }

  static const orm::FieldsOf<TaskConfig>& Fields();
};

}  // namespace model
