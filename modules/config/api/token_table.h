// The table of the configuration server's access tokens, created by config-migrate like the
// configuration's tables (it is no configuration itself: config-data neither exports nor
// imports it, and the server never serves it).
//
// config_api_token: one row per token ever added. A token is stored only as the SHA-256 of
// its text (token_hash, hex); the text itself is shown once, when it is added, and kept
// nowhere. A name is given once and never again (revoked tokens keep theirs, so that the
// table stays the record of who had access). last_used_at is the last time a server let the
// token through, written a minute late at most; revoked_at is set when it was revoked.
//
// Records are plain values; not thread-safe. The registration is constant.
#pragma once

#include <span>
#include <string>

#include "common/kwil/model.h"
#include "common/kwil/table_registration.h"
#include "platform/startup/startup.h"

namespace configapi {

struct ApiToken : kwil::Model {
  std::string Name;                // who holds it ("game-eu-1"), unique
  std::string Role;                // reader, editor, operator or admin (roles.h)
  std::string TokenHash;           // SHA-256 of the token's text, 64 hex digits, unique
  kwil::OptionalTime LastUsedAt;   // the last time a server let it through
  kwil::OptionalTime RevokedAt;    // set: it no longer opens anything

  std::string GroupName() const override { return "default"; }
  std::string TableName() const override { return "config_api_token"; }

  static const orm::FieldsOf<ApiToken>& Fields();
};

inline constexpr const char* kTokenTable = "config_api_token";

// The table's registration, and the same as a start-up step, for config-migrate.
std::span<const kwil::TableRegistration> TokenRegistrations();
std::span<const startup::Step> TokenTableRegistrations();

}  // namespace configapi
