/*
 * Takes and releases a PostgreSQL session advisory lock under one fixed key. Waiting is a polling
 * loop on this side, so the time limit needs no blocking statement in the server. The unlock must
 * run on the session that took the lock, as another session cannot release it.
 */
#include "tools/config-data/lock.h"

#include <string>
#include <thread>

#include "platform/base/format.h"

namespace configdata {
namespace {

// The key config-migrate takes ("kwil.mig"), so that imports and migrations exclude each other.
constexpr int64_t kMigrationLock = 0x6B77696C2E6D6967;
constexpr auto kPoll = std::chrono::milliseconds(50);

}  // namespace

base::Error TakeMigrationLock(orm::Tx& tx, std::chrono::milliseconds wait) {
  const orm::Params key{std::to_string(kMigrationLock)};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto rows = tx.Rows({"SELECT pg_try_advisory_lock($1::bigint)", "migration lock"}, key);
    if (!rows.ok()) return base::Errorf("take the migration lock: %w", rows.error());
    if (!rows->empty() && rows->front()[0] == std::optional<std::string>("t")) return {};
    // Checked after a try, so a `wait` of 0 still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Errorf("another import or migration of this database still runs after %v", wait);
    }
    std::this_thread::sleep_for(kPoll);
  }
}

void ReleaseMigrationLock(orm::DB& db) {
  (void)db.Rows({"SELECT pg_advisory_unlock($1::bigint)", "migration unlock"}, {std::to_string(kMigrationLock)});
}

}  // namespace configdata
