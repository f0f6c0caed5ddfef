// Migrating tables: bringing the database's tables to what their schemas say.
//
// Plan compares one table schema with the catalog and lists the statements that close the
// difference, issuing none that would change nothing:
//   - a missing table: CREATE TABLE, its indexes, its column comments (ddl.h);
//   - an existing table: each missing column added, then commented; each other column whose
//     type (length and precision included), nullability, default or comment differs is
//     altered to the schema's definition (a type change casts with USING, dropping and setting
//     the default around it); key columns are left alone; a missing primary key is added;
//     each missing index is created by name; a single-column UNIQUE constraint on a column the
//     schema does not mark unique is dropped. Nothing else is ever dropped: columns and
//     indexes the schema lacks stay.
// An index name already used by another relation of the schema, or a table name used by a
// relation that is not a table, is an error (PostgreSQL would otherwise skip or refuse it).
//
// A MigrationRun migrates the tables of one database, one schema at a time, in the order
// given: it holds a session advisory lock for the whole run, so that processes starting at
// once migrate one after another and every table is created by exactly one of them, and it
// reads the catalog once at the start, keeping it up to date as it applies each table. Each
// table's statements run in one transaction: a failing statement leaves that table as it was,
// and its error (the first failing statement's) is the table's outcome. The lock lives as long
// as the session that took it: once that session is lost (the server restarted or ended it),
// the run stops, and that table and every later one fail with "lost the database session that
// held the migration lock" without sending a statement; a new run then finds them as they are.
//
// Thread-safety: a MigrationRun is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/orm/catalog.h"
#include "platform/orm/db.h"
#include "platform/orm/schema.h"

namespace orm {

// The statements that bring the catalog's table to `want` (empty: nothing to do).
base::Result<std::vector<std::string>> Plan(const TableSchema& want, const Catalog& catalog);

// The catalog as it stands once `want`'s statements have run.
void ApplyToCatalog(const TableSchema& want, Catalog* catalog);

struct TableOutcome {
  enum class State { kCreated, kUpdated, kUnchanged, kFailed };
  State state = State::kUnchanged;
  std::vector<std::string> statements;  // run (or, in a plan, to run)
  base::Error error;                    // kFailed only
};

class MigrationRun {
 public:
  struct Options {
    // Read the catalog and plan, change nothing (no lock is taken).
    bool planOnly = false;
    // How long to wait for another process's run to finish.
    std::chrono::milliseconds lockWait = std::chrono::minutes(5);
    // How long a table's statements wait for a lock that another session holds on it (a long
    // transaction of a running server) before that table fails instead of hanging.
    std::chrono::milliseconds tableLockTimeout = std::chrono::minutes(1);
  };

  // Takes the migration lock (unless planOnly), then reads the catalog. On error nothing is
  // held.
  static base::Result<std::unique_ptr<MigrationRun>> Open(std::shared_ptr<DB> db, Options options);
  ~MigrationRun();

  // Plans `want` against the catalog and, unless planning only, applies it in one transaction.
  TableOutcome Migrate(const TableSchema& want);

  // Releases the lock; also done by the destructor. Idempotent.
  void Close();

  const Catalog& catalog() const { return catalog_; }

 private:
  MigrationRun(std::shared_ptr<DB> db, Options options) : db_(std::move(db)), options_(options) {}

  // The stopped run's error, once the session holding the lock is gone.
  base::Error Lost(base::Error cause);

  std::shared_ptr<DB> db_;
  Options options_;
  Catalog catalog_;
  bool locked_ = false;
  int lockSession_ = 0;  // DB::SessionPID of the session holding the lock
  base::Error lost_;
};

}  // namespace orm
