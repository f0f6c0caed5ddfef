/*
 * Issues, lists and revokes tokens as rows of one PostgreSQL table. AddToken and RevokeToken
 * change a row and send a notification in the same transaction, while ListTokens and ActiveTokens
 * share one query that differs in its filter. TouchTokens writes many last-use times in a single
 * statement. Failures of the database pass through Failed, which tells a table not yet created
 * from other errors.
 */
#include "modules/config/api/token_store.h"

#include <cmath>
#include <cstdlib>

#include "modules/config/api/token_table.h"
#include "platform/base/format.h"
#include "platform/orm/ddl.h"

namespace configapi {
namespace {

// A table name cannot be a bound parameter, so it is quoted once here and spliced into the
// statements; values go in as $1, $2 and so on.
const std::string kTable = orm::QuoteIdent(kTokenTable);

// The error of a failed statement, or the missing table's when that is why.
base::Error Failed(orm::DB& db, std::string_view what, const base::Error& err) {
  // to_regclass gives NULL for an unknown table instead of failing. Should this probe fail too,
  // the first error is the one reported.
  auto rows = db.Rows({"SELECT to_regclass($1) IS NULL", "token table exists"}, {std::string(kTokenTable)});
  if (rows.ok() && rows->front()[0] == "t") {
    return base::Errorf("%s: table %s does not exist; run config-migrate first", std::string(what), kTokenTable);
  }
  return base::Errorf("%s: %w", std::string(what), err);
}

std::optional<TimePoint> TimeOf(const std::optional<std::string>& epochSeconds) {
  if (!epochSeconds) return std::nullopt;
  const double s = std::strtod(epochSeconds->c_str(), nullptr);
  // Fractions are dropped downwards: 1700000000.75 becomes 1700000000, and a time before 1970 such
  // as -0.5 becomes -1.
  return TimePoint(std::chrono::seconds(static_cast<int64_t>(std::floor(s))));
}

base::Result<std::vector<TokenRow>> Read(orm::DB& db, bool activeOnly) {
  // The r[0] to r[5] below follow the order of this select list, so change both together.
  // "createTime" is quoted because PostgreSQL folds unquoted names to lower case.
  const std::string sql =
      "SELECT name, role, token_hash, extract(epoch FROM \"createTime\"), extract(epoch FROM last_used_at), "
      "extract(epoch FROM revoked_at) FROM " + kTable + " WHERE deleted_at IS NULL" +
      (activeOnly ? " AND revoked_at IS NULL" : "") + " ORDER BY name";
  auto rows = db.Rows({sql, activeOnly ? "active tokens" : "list tokens"});
  if (!rows.ok()) return Failed(db, "read the tokens", rows.error());
  std::vector<TokenRow> out;
  out.reserve(rows->size());
  for (const orm::Row& r : *rows) {
    TokenRow t;
    t.name = r[0].value_or("");
    t.role = r[1].value_or("");
    // A hash that is not one (written by hand) matches no token.
    if (!ParseDigestHex(r[2].value_or(""), &t.digest)) continue;
    t.created = TimeOf(r[3]).value_or(TimePoint{});
    t.lastUsed = TimeOf(r[4]);
    t.revoked = TimeOf(r[5]);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

base::Result<std::string> AddToken(orm::DB& db, const std::string& name, Role role) {
  if (base::Error err = CheckTokenName(name)) return base::Errorf("token name %q: %w", name, err);
  auto token = NewTokenText();
  if (!token.ok()) return token.error();
  // The database gets the hash alone; the text leaves through the return value.
  const std::string hash = DigestHex(HashToken(*token));
  // PostgreSQL delivers a notification when its transaction commits, so a listener that reloads
  // finds the new row, and a rollback announces nothing.
  base::Error err = db.Transact([&](orm::Tx& tx) -> base::Error {
    if (base::Error e = tx.Exec({"INSERT INTO " + kTable +
                                     " (\"createTime\", \"updateTime\", name, role, token_hash) "
                                     "VALUES (now(), now(), $1, $2, $3)",
                                 "add token"},
                                {name, std::string(RoleName(role)), hash})) {
      return e;
    }
    return tx.Exec({"SELECT pg_notify($1, $2)", "notify tokens"}, {std::string(kTokenChannel), name});
  });
  // The unique index on the name also covers revoked rows, which is what keeps a name from being
  // given again.
  if (err.Is(orm::ErrUniqueViolation())) return base::Errorf("a token named %q exists already (names are never reused)", name);
  if (err) return Failed(db, "add the token", err);
  return std::move(*token);
}

base::Result<std::vector<TokenRow>> ListTokens(orm::DB& db) { return Read(db, false); }

base::Result<std::vector<TokenRow>> ActiveTokens(orm::DB& db) { return Read(db, true); }

base::Error RevokeToken(orm::DB& db, const std::string& name) {
  // Three outcomes: empty when no row has the name, true when it was revoked before, false when
  // this call revokes it.
  std::optional<bool> wasRevoked;
  base::Error err = db.Transact([&](orm::Tx& tx) -> base::Error {
    // FOR UPDATE locks the row, so of two revocations at once the second waits for the first
    // instead of acting on the same old state.
    auto rows = tx.Rows({"SELECT revoked_at IS NOT NULL FROM " + kTable + " WHERE name = $1 AND deleted_at IS NULL FOR UPDATE",
                         "find token"},
                        {name});
    if (!rows.ok()) return rows.error();
    // Leaving without an error ends the transaction with nothing changed; the caller's error is
    // chosen from wasRevoked afterwards.
    if (rows->empty()) return {};
    wasRevoked = rows->front()[0] == "t";
    if (*wasRevoked) return {};
    if (base::Error e = tx.Exec({"UPDATE " + kTable + " SET revoked_at = now(), \"updateTime\" = now() WHERE name = $1",
                                 "revoke token"},
                                {name})) {
      return e;
    }
    return tx.Exec({"SELECT pg_notify($1, $2)", "notify tokens"}, {std::string(kTokenChannel), name});
  });
  // Checked before wasRevoked, which may already be set when a later statement or the commit
  // fails.
  if (err) return Failed(db, "revoke the token", err);
  if (!wasRevoked) return base::Errorf("no token is named %q", name);
  if (*wasRevoked) return base::Errorf("the token %q was revoked already", name);
  return {};
}

base::Error TouchTokens(orm::DB& db, const std::vector<std::pair<std::string, TimePoint>>& used) {
  if (used.empty()) return {};
  // One statement: the names and times as two arrays.
  std::string names = "{", times = "{";
  // Builds two array literals of equal length, such as {"a","b"} and {100,200}, which unnest pairs
  // up by position. Names are quoted, with '"' and '\' escaped, so that no character in them can
  // end an element early. A name should come once: given two matches, PostgreSQL applies one of
  // them, not necessarily the later.
  for (const auto& [name, t] : used) {
    if (names.size() > 1) names += ',', times += ',';
    names += '"';
    for (char c : name) {
      if (c == '"' || c == '\\') names += '\\';
      names += c;
    }
    names += '"';
    times += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  }
  names += '}', times += '}';
  // The time condition keeps a server with older news from overwriting a later use recorded by
  // another.
  base::Error err = db.Exec({"UPDATE " + kTable + " t SET last_used_at = to_timestamp(u.at) "
                             "FROM unnest($1::text[], $2::bigint[]) AS u(name, at) "
                             "WHERE t.name = u.name AND (t.last_used_at IS NULL OR t.last_used_at < to_timestamp(u.at))",
                             "touch tokens"},
                            {names, times});
  if (err) return Failed(db, "record when tokens were used", err);
  return {};
}

}  // namespace configapi
