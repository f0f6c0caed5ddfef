/*
 * Serializes migrations of one database with a session-level PostgreSQL advisory lock. Take tries
 * once without waiting, then waits in bounded slices until it gets the lock, runs out of time or
 * is interrupted, and records the process ID of the session that got it. Check, Failed and Release
 * compare that ID with the current one: a different ID means the lock is gone, and the first loss
 * recorded is the error returned from then on.
 */
#include "platform/orm/migration_lock.h"

#include <algorithm>
#include <string>

#include "platform/base/format.h"

namespace orm {
namespace {

using std::chrono::milliseconds;

bool Interrupted(const std::atomic<bool>* interrupt) {
  return interrupt != nullptr && interrupt->load(std::memory_order_relaxed);
}

// A failed query, no rows or a NULL counts as not true; "t" is PostgreSQL's text for boolean true.
bool IsTrue(const base::Result<std::vector<Row>>& rows) {
  return rows.ok() && !rows->empty() && !rows->front().empty() && rows->front()[0] == std::optional<std::string>("t");
}

}  // namespace

const base::Error& ErrMigrationLockLost() {
  static const base::Error kind = base::Error::New(
      "lost the database session that held the migration lock (the server restarted or ended it); the run stops here");
  return kind;
}


base::Result<std::unique_ptr<MigrationLock>> MigrationLock::Take(std::shared_ptr<DB> db, const Options& options) {
  const std::string key = std::to_string(kMigrationLockKey);
  auto got = db->Rows({"SELECT pg_try_advisory_lock($1::bigint)", "migration lock"}, {key});
  if (!got.ok()) return base::Errorf("take the migration lock: %w", got.error());
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + options.wait;
  std::vector<LockHolder> holders;
  while (!IsTrue(got)) {
    if (Interrupted(options.interrupt)) return base::Error::Wrap("interrupted while waiting for the migration lock", ErrInterrupted());
    const auto now = std::chrono::steady_clock::now();
    holders = AdvisoryLockHolders(*db, kMigrationLockKey);
    // Checked after the first try and the holder lookup, so a zero wait still makes one attempt
    // and the error can name the holders.
    if (now >= deadline) {
      return base::Errorf("the migration lock is still held after %v by %s: another migration or import of this database is running",
                          options.wait, DescribeHolders(holders));
    }
    if (options.onWait) options.onWait(holders, std::chrono::duration_cast<milliseconds>(now - start));
    // The callback may have taken a while; `got` is still not true, so the loop's top returns the
    // interruption.
    if (Interrupted(options.interrupt)) continue;
    // The wait itself happens in the server; the time-out ends one slice of it. SET LOCAL lasts
    // for the implicit transaction of this one message.
    auto slice = std::max(milliseconds(1), std::min(options.reportEvery,
                                                    std::chrono::duration_cast<milliseconds>(deadline - now)));
    // With 30 s between reports, 12 s left and a 5 s statement time-out, the slice is 5 s. The 1
    // ms floor matters because a lock_timeout of 0 would wait forever.
    if (db->StatementTimeout().count() > 0) slice = std::min(slice, db->StatementTimeout());
    // The key is spliced in because a parameterized message can hold only one statement.
    got = db->Rows({"SET LOCAL lock_timeout = " + std::to_string(slice.count()) +
                        "; SELECT pg_advisory_lock(" + key + "), true",
                    "wait for the migration lock"});
    // IsTrue would not do here: the first column is pg_advisory_lock's void result.
    if (got.ok()) break;
    if (got.error().Is(ErrLockNotAvailable())) continue;
    if (got.error().Is(ErrCanceled()) && Interrupted(options.interrupt)) {
      return base::Error::Wrap("interrupted while waiting for the migration lock", ErrInterrupted());
    }
    if (got.error().Is(ErrCanceled())) continue;  // the statement time-out ended the slice first
    return base::Errorf("take the migration lock: %w", got.error());
  }
  // Read before `db` is moved away.
  const int session = db->SessionPID();
  return std::unique_ptr<MigrationLock>(new MigrationLock(std::move(db), session));
}

MigrationLock::~MigrationLock() { Release(); }

base::Error MigrationLock::Lose(base::Error cause) {
  if (!lost_) {
    const base::Error& kind = ErrMigrationLockLost();
    lost_ = cause ? base::Error::Wrap(kind.Message() + ": " + cause.Message(), kind) : kind;
  }
  return lost_;
}

base::Error MigrationLock::Check() {
  if (lost_) return lost_;
  if (db_->SessionPID() != session_) return Lose({});
  return {};
}

base::Error MigrationLock::Check(Tx& tx) {
  if (lost_) return lost_;
  if (tx.SessionPID() != session_) return Lose({});
  return {};
}

// Turns a statement's error into the loss error when the session has changed, keeping the original
// message as its cause; other errors pass through.
base::Error MigrationLock::Failed(base::Error err) {
  if (!err || err.Is(ErrMigrationLockLost())) return err;
  if (lost_ || db_->SessionPID() != session_) return Lose(err);
  return err;
}

void MigrationLock::Release() {
  if (!held_) return;
  held_ = false;
  if (lost_ || db_->SessionPID() != session_) return;  // the lock went with its session
  (void)db_->Rows({"SELECT pg_advisory_unlock($1::bigint)", "migration unlock"}, {std::to_string(kMigrationLockKey)});
}

}  // namespace orm
