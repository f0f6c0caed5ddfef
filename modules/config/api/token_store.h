// The tokens in the database (token_table.h): add, list, revoke, and what a server reads to
// let requests through.
//
// Adding and revoking notify kTokenChannel after the commit, so that servers listening reload
// their tokens at once rather than at their next periodic read.
//
// Every function runs its statements on the handle given, each in one transaction; thread-
// safety is the handle's. Errors name the table when it is missing ("run config-migrate").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/config/api/roles.h"
#include "modules/config/api/token_text.h"
#include "platform/base/result.h"
#include "platform/orm/db.h"

namespace configapi {

// The channel of token changes; the payload is the token's name.
inline constexpr const char* kTokenChannel = "config_api_token";

using TimePoint = std::chrono::system_clock::time_point;

struct TokenRow {
  std::string name;
  std::string role;  // as stored (a role this program does not know stays unusable)
  TokenDigest digest{};
  TimePoint created{};
  std::optional<TimePoint> lastUsed;
  std::optional<TimePoint> revoked;
};

// Adds a token named `name` with `role`; returns its text, which exists nowhere else: the
// caller shows it once. Errors: a bad name (CheckTokenName), a name given before (revoked
// tokens keep theirs), the generator or the database failing.
base::Result<std::string> AddToken(orm::DB& db, const std::string& name, Role role);

// Every token, revoked ones included, by name.
base::Result<std::vector<TokenRow>> ListTokens(orm::DB& db);

// The tokens that open something (not revoked), as a server reads them.
base::Result<std::vector<TokenRow>> ActiveTokens(orm::DB& db);

// Revokes the token named `name`. Errors: no such token, or one already revoked.
base::Error RevokeToken(orm::DB& db, const std::string& name);

// Records when tokens were last let through (name, time); a later time never goes back.
base::Error TouchTokens(orm::DB& db, const std::vector<std::pair<std::string, TimePoint>>& used);

}  // namespace configapi
