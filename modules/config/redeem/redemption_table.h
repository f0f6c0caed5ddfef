// The ledger of redemptions, created by config-migrate after the configuration's tables (it is
// no configuration itself: config-data neither exports nor imports it, and the server never
// serves it whole).
//
// config_cdk_redemption: one row per redemption, written by the statement that takes one from
// the code's exchange_remain_count, in the same transaction, so that what was taken and the
// rows here never disagree. Columns after the base ones:
//   code_id           config_gift_cdk.id of the code redeemed
//   cdk_code          the code as redeemed (kept for the record should the code's row go)
//   user_id           the player, 0 .. 2^32-1; (code_id, user_id) is unique: once per player
//   token_name        the name of the token the game server called with
//   client_address    the IP address the call came from
//   idempotency_key   the call's Idempotency-Key header, if it had one; (token_name,
//                     idempotency_key) is unique, so a key names one call of one caller
//   request_hash      SHA-256 of that call's body (hex), beside its key: a key sent again with
//                     another body is refused
//   cdk_type, item_reward_ids, elf_reward_ids, title_reward_ids
//                     what the redemption gave, as the code said then: the answer a repeated
//                     call gets even after the code was changed
// createTime is the time of the redemption; rows are never updated or deleted.
//
// Records are plain values; not thread-safe. The registrations are constant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/kwil/model.h"
#include "common/kwil/table_registration.h"
#include "platform/startup/startup.h"

namespace redeem {

struct CDKRedemption : kwil::Model {
  int64_t CodeID = 0;
  std::string CDKCode;
  uint32_t UserID = 0;
  std::string TokenName;
  std::string ClientAddress;
  std::optional<std::string> IdempotencyKey;
  std::optional<std::string> RequestHash;
  uint32_t CDKType = 0;
  std::vector<uint32_t> ItemRewardIds;
  std::vector<uint32_t> ElfRewardIds;
  uint32_t TitleRewardIds = 0;

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_cdk_redemption"; }

  static const orm::FieldsOf<CDKRedemption>& Fields();
};

inline constexpr const char* kRedemptionTable = "config_cdk_redemption";

// The ledger's registration, and the same as a start-up step, for config-migrate.
std::span<const kwil::TableRegistration> RedemptionRegistrations();
std::span<const startup::Step> RedemptionTableRegistrations();

}  // namespace redeem
