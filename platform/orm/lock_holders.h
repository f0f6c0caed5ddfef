// Who holds a lock another session waits for: the sessions the server lists as holding it
// (pg_locks), with what they say of themselves (pg_stat_activity), for log lines and errors
// such as "held by process 4242 (config-migrate, idle in transaction)".
//
// Any role may read these: the application name and state of other roles' sessions may come
// back empty, never the query. Reading them takes no lock. Thread-safety: as DB.
#pragma once

#include <string>
#include <vector>

#include "platform/orm/db.h"

namespace orm {

struct LockHolder {
  int pid = 0;
  std::string application;  // application_name; empty when the session set none
  std::string state;        // "active", "idle in transaction", ...; empty when not shown

  // "process 4242 (config-migrate, idle in transaction)"; the parts that are empty left out.
  std::string Describe() const;
};

// "process 1 (psql), process 2" for `holders`; "another session" when there is none (it let go
// in between, or the server does not show it).
std::string DescribeHolders(const std::vector<LockHolder>& holders);

// The sessions holding the session advisory lock `key` on the current database. A failed
// query gives none: these are for telling, never for deciding.
std::vector<LockHolder> AdvisoryLockHolders(DB& db, int64_t key);

// The sessions other than `db`'s own holding a granted lock on table `table` of the current
// schema.
std::vector<LockHolder> TableLockHolders(DB& db, const std::string& table);

}  // namespace orm
