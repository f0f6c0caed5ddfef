/*
 * Describes the token table to the ORM and hands out its registration, both as such and as
 * start-up steps.
 */
#include "modules/config/api/token_table.h"

#include <vector>

namespace configapi {

// The column names must match the SQL in token_store.cpp. The sizes fit too: CheckTokenName allows
// 64 characters, and a 32-byte digest takes 64 hex digits.
const orm::FieldsOf<ApiToken>& ApiToken::Fields() {
  using R = ApiToken;
  static const orm::FieldsOf<R> kFields{
      ORM_BASE(kwil::Model),
      ORM_FIELD(Name, "name", "size:64;not null;uniqueIndex;comment:who holds the token"),
      ORM_FIELD(Role, "role", "size:16;not null;comment:reader, editor, operator or admin"),
      ORM_FIELD(TokenHash, "token_hash", "size:64;not null;uniqueIndex;comment:SHA-256 of the token, hex"),
      ORM_FIELD(LastUsedAt, "last_used_at", "comment:the last time a server let the token through"),
      ORM_FIELD(RevokedAt, "revoked_at", "comment:set once the token is revoked"),
  };
  return kFields;
}

namespace {

constexpr kwil::TableRegistration kRegistrations[] = {
    kwil::RegistrationOf<ApiToken>(),  // config_api_token
};

}  // namespace

std::span<const kwil::TableRegistration> TokenRegistrations() { return kRegistrations; }

std::span<const startup::Step> TokenTableRegistrations() {
  // Static, because the returned span does not own the steps.
  static const std::vector<startup::Step> kSteps = kwil::StepsOf("api", kRegistrations);
  return kSteps;
}

}  // namespace configapi
