// The migration lock of a database: one session advisory lock (key kMigrationLockKey, "kwil.mig")
// that every process changing the configuration tables in bulk holds while it works: a
// migration run (config-migrate, and start-up with AutoMigrate on) and a data import. Holders
// take turns: a migration never runs beside another migration or an import, and each table is
// created by exactly one of several processes that start at once.
//
// Taking it. Take asks once without waiting; when another session holds it, Take waits on the
// lock itself, in the server (pg_advisory_lock under a lock_timeout), in slices of
// `reportEvery`: before each slice it tells `onWait` who holds the lock (process id, application
// name and state, see lock_holders.h) and how long it has waited. So a wait of five minutes
// costs a few statements, and says what it waits for (a slice is no longer than the session's
// statement time-out, which would end it too). Once `wait` has passed, Take fails,
// naming the holder. Take also fails when `interrupt` is set (check it, then DB::Cancel the
// handle from another thread to end a slice at once).
//
// Holding it. The lock belongs to the database session that took it, and goes with it: when
// the connection breaks (the server restarted, an administrator ended the session) the lock
// is gone although the handle reconnects by itself. Work under the lock therefore asks Check
// before it starts, Check(tx) first thing inside each transaction (the reconnect happens at
// BEGIN), and passes any error of its work through Failed. Once the session is found gone,
// every later Check fails with the same error, ErrMigrationLockLost() as its cause and the
// words "lost the database session that held the migration lock (the server restarted or
// ended it); the run stops here[: CAUSE]"; work stops there and a later run finds things as
// they are (each transaction either committed under the lock or left nothing).
//
// Releasing it. Release (also the destructor) unlocks on the session that took it; once the
// lock is lost it sends nothing, since another session must not ask for it.
//
// Thread-safety: one thread uses a MigrationLock; `interrupt` and DB::Cancel may come from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/result.h"
#include "platform/orm/db.h"
#include "platform/orm/lock_holders.h"

namespace orm {

// "kwil.mig" as a bigint: in pg_locks, classid 1802987884, objid 778922343, objsubid 1.
inline constexpr int64_t kMigrationLockKey = 0x6B77696C2E6D6967;

// The cause of every error of work whose lock was lost. (Take's error when `interrupt` stopped
// it has ErrInterrupted, db.h, as its cause.)
const base::Error& ErrMigrationLockLost();

class MigrationLock {
 public:
  struct Options {
    // The longest Take waits for another session to let go.
    std::chrono::milliseconds wait = std::chrono::minutes(5);
    // How often, while waiting, onWait is called again.
    std::chrono::milliseconds reportEvery = std::chrono::seconds(30);
    // Called as Take starts to wait and every reportEvery after: the holders (none when the
    // holder let go in between) and the time waited so far.
    std::function<void(const std::vector<LockHolder>& holders, std::chrono::milliseconds waited)> onWait;
    // When set (by another thread), Take stops waiting; see the header comment.
    const std::atomic<bool>* interrupt = nullptr;
  };

  // Takes the lock for `db`'s session. Errors: "the migration lock is still held after WAIT
  // by HOLDERS: another migration or import of this database is running"; the interruption
  // (cause ErrInterrupted()); "take the migration lock: CAUSE" for a failing statement.
  static base::Result<std::unique_ptr<MigrationLock>> Take(std::shared_ptr<DB> db, const Options& options);
  ~MigrationLock();
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;

  // No error while the session that took the lock is still the handle's; else the lost error.
  base::Error Check();
  // The same for the session a transaction of the handle runs in.
  base::Error Check(Tx& tx);
  // `err` of work under the lock: when the lock's session has gone, the lost error with `err`
  // as its cause (the lock counts as lost from now on); otherwise `err` as it is.
  base::Error Failed(base::Error err);
  bool lost() const { return static_cast<bool>(lost_); }

  // Unlocks; idempotent; sends nothing once the lock is lost.
  void Release();

 private:
  MigrationLock(std::shared_ptr<DB> db, int session) : db_(std::move(db)), session_(session) {}
  base::Error Lose(base::Error cause);

  std::shared_ptr<DB> db_;
  int session_;  // DB::SessionPID of the session holding the lock
  bool held_ = true;
  base::Error lost_;
};

}  // namespace orm
