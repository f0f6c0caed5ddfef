/*
 * Describes the redemption ledger's columns and indexes to the ORM and offers the table as a
 * registration and as start-up steps. The spans handed out point at static data, so they stay
 * valid after the call.
 */
#include "modules/config/redeem/redemption_table.h"

#include <vector>

namespace redeem {

const orm::FieldsOf<CDKRedemption>& CDKRedemption::Fields() {
  using R = CDKRedemption;
  // Fields that name the same uniqueIndex form one index together: code_id with user_id, and
  // token_name with idempotency_key. The redeem statement's ON CONFLICT DO NOTHING relies on both.
  // The column names also appear in that statement's SQL, so a rename must be made in both places.
  // The key and its hash may be null, as calls without a key store neither.
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(CodeID, "code_id", "not null;uniqueIndex:idx_config_cdk_redemption_code_user;comment:the code redeemed (config_gift_cdk.id)"),
      ORM_FIELD(CDKCode, "cdk_code", "size:16;not null;comment:the code as redeemed"),
      ORM_FIELD(UserID, "user_id", "not null;uniqueIndex:idx_config_cdk_redemption_code_user;comment:the player"),
      ORM_FIELD(TokenName, "token_name", "size:128;not null;uniqueIndex:idx_config_cdk_redemption_idempotency;comment:the token the game server called with"),
      ORM_FIELD(ClientAddress, "client_address", "size:64;not null;comment:the address the call came from"),
      ORM_FIELD(IdempotencyKey, "idempotency_key", "size:255;uniqueIndex:idx_config_cdk_redemption_idempotency;comment:the call's Idempotency-Key"),
      ORM_FIELD(RequestHash, "request_hash", "size:64;comment:SHA-256 of the call's body, beside its key"),
      ORM_FIELD(CDKType, "cdk_type", "not null;default:0;comment:the code's type then"),
      ORM_FIELD(ItemRewardIds, "item_reward_ids", "type:jsonb;not null;default:'[]';comment:the items given"),
      ORM_FIELD(ElfRewardIds, "elf_reward_ids", "type:jsonb;not null;default:'[]';comment:the pets given"),
      ORM_FIELD(TitleRewardIds, "title_reward_ids", "not null;default:0;comment:the title given"),
  };
  return kFields;
}

namespace {

constexpr kwil::TableRegistration kRegistrations[] = {
    kwil::RegistrationOf<CDKRedemption>(),  // config_cdk_redemption
};

}  // namespace

std::span<const kwil::TableRegistration> RedemptionRegistrations() { return kRegistrations; }

std::span<const startup::Step> RedemptionTableRegistrations() {
  // Built on the first call and kept, because the returned span does not own the steps.
  static const std::vector<startup::Step> kSteps = kwil::StepsOf("redeem", kRegistrations);
  return kSteps;
}

}  // namespace redeem
