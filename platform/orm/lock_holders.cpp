/*
 * Asks pg_locks who has been granted an advisory or table lock and words the answer for messages.
 * Both lookups append their own condition to one shared SELECT, and Holders turns the rows into
 * structs by column position.
 */
#include "platform/orm/lock_holders.h"

#include <cstdint>
#include <cstdlib>

#include "platform/orm/ddl.h"

namespace orm {
namespace {

// The LEFT JOIN keeps a holder that has no activity row. The text ends in AND, so a condition must
// follow.
constexpr const char* kHolderColumns =
    "SELECT l.pid, coalesce(a.application_name, ''), coalesce(a.state, '') "
    "FROM pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid WHERE l.granted AND ";

std::vector<LockHolder> Holders(DB& db, const Query& q, const Params& params) {
  std::vector<LockHolder> out;
  auto rows = db.Rows(q, params);
  if (!rows.ok()) return out;
  for (const Row& row : *rows) {
    // pg_locks gives a NULL pid for a lock held by a prepared transaction, which has no process to
    // name.
    if (row.size() < 3 || !row[0]) continue;
    LockHolder h;
    h.pid = std::atoi(row[0]->c_str());
    h.application = row[1].value_or("");
    h.state = row[2].value_or("");
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

std::string LockHolder::Describe() const {
  std::string out = "process " + std::to_string(pid);
  std::string about = application;
  if (!state.empty()) about += (about.empty() ? "" : ", ") + state;
  return about.empty() ? out : out + " (" + about + ")";
}

std::string DescribeHolders(const std::vector<LockHolder>& holders) {
  if (holders.empty()) return "another session";
  std::string out;
  for (const LockHolder& h : holders) out += (out.empty() ? "" : ", ") + h.Describe();
  return out;
}

std::vector<LockHolder> AdvisoryLockHolders(DB& db, int64_t key) {
  // A bigint key is kept as two 32-bit halves, objsubid 1.
  const uint64_t k = static_cast<uint64_t>(key);
  const std::string sql = std::string(kHolderColumns) +
                          "l.locktype = 'advisory' AND l.objsubid = 1 AND l.classid = $1::oid AND l.objid = $2::oid "
                          "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                          "ORDER BY l.pid";
  // The unsigned halves fit an oid even for negative keys: 4294967298 gives 1 and 2, -1 gives
  // 4294967295 twice.
  return Holders(db, {sql, "lock holders"}, {std::to_string(k >> 32), std::to_string(k & 0xffffffffu)});
}

// to_regclass gives NULL for an unknown name, so the query then finds no rows instead of failing;
// it parses its argument as an SQL name, hence the quoting.
std::vector<LockHolder> TableLockHolders(DB& db, const std::string& table) {
  const std::string sql = std::string(kHolderColumns) +
                          "l.relation = to_regclass($1) AND l.pid <> pg_backend_pid() ORDER BY l.pid LIMIT 5";
  return Holders(db, {sql, "lock holders"}, {QuoteIdent(table)});
}

}  // namespace orm
