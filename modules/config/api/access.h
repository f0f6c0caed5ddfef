// Letting requests through: the bearer token of a request checked against the tokens a server
// holds in memory, and the role of the route.
//
// The server reads the active tokens from the database every few seconds and at once when a
// token is added or revoked (token_store.h), and hands them to Replace. A request is then
// checked without a database call: its token is hashed (SHA-256), looked up by the hash's
// first eight bytes, and the whole hash compared in constant time. A revoked token is simply
// no longer in the set. Tokens and their hashes never leave this class (no log, no error text).
//
// Verdicts: a missing or malformed Authorization header, or a token not in the set, is
// kUnauthorized (401); a token whose role does not include the route's is kForbidden (403);
// before the first set was loaded, kUnavailable (503).
//
// Thread-safety: Check may run on any number of threads at once, beside Replace and TakeUsed
// on another (the set is swapped whole).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/config/api/roles.h"
#include "modules/config/api/token_store.h"

namespace configapi {

class Access {
 public:
  enum class Verdict { kAllowed, kUnauthorized, kForbidden, kUnavailable };
  struct Decision {
    Verdict verdict = Verdict::kUnauthorized;
    Role role = Role::kReader;  // kAllowed and kForbidden: the token's role
    std::string_view why;   // otherwise: for the answer's detail
  };

  Access();
  ~Access();

  // The token set from now on: `rows` (revoked ones and roles this program does not know are
  // left out). The last-used times of tokens that stay are kept.
  void Replace(const std::vector<TokenRow>& rows);
  // True once a set has been given.
  bool Loaded() const;
  // Tokens in the set.
  size_t Size() const;

  // Checks a request's Authorization header value (nothing: no header) for a route that needs
  // `needed`.
  Decision Check(std::optional<std::string_view> authorization, Role needed) const;

  // The tokens let through since the last call, with the last time each was.
  std::vector<std::pair<std::string, TimePoint>> TakeUsed();

 private:
  struct Entry;
  struct Set;
  std::shared_ptr<const Set> Current() const;
  std::atomic<std::shared_ptr<const Set>> set_;
};

}  // namespace configapi
