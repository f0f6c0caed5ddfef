// The migration lock: the session advisory lock config-migrate holds while it migrates a
// database. An import holds it while it compares and applies, so that two imports, or an
// import and a migration, take turns instead of working on one table at once.
//
// The lock belongs to the database session that took it: it is gone when that session ends
// (also when the server restarts), and it must be released on the same connection.
#pragma once

#include <chrono>

#include "platform/base/error.h"
#include "platform/orm/db.h"

namespace configdata {

// Takes the lock on the session of `tx`, waiting up to `wait` for another holder to let go
// (trying every 50 ms); an error when it cannot be had in time.
base::Error TakeMigrationLock(orm::Tx& tx, std::chrono::milliseconds wait);

// Releases the lock held by the session of `db`; nothing when it does not hold it.
void ReleaseMigrationLock(orm::DB& db);

}  // namespace configdata
