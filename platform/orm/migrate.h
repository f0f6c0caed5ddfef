// Migrating tables: bringing the database's tables to what their schemas say.
//
// Tables are the ones the service's own queries find: each name is looked up along the
// session's search path (catalog.h), so a table is changed in the schema where it is, and a
// missing one is created in the first schema of the path. A table whose creation would hide one
// of its name in a schema that the path names but the role may not use is an error naming both.
//
// Plan compares one table schema with the catalog and lists the statements that close the
// difference, issuing none that would change nothing:
//   - a missing table: CREATE TABLE, its indexes, its column comments (ddl.h);
//   - an existing table, in this order:
//       a primary key on other columns than the schema's is dropped (it is added again below);
//       each missing column is added, then commented; each other column whose type (length
//       and precision included), nullability, default or comment differs is altered to the
//       schema's definition; key columns are left alone;
//       a missing primary key is added;
//       a single-column UNIQUE constraint on a column the schema does not mark unique is
//       dropped (unless it is the schema's own unique index under its name);
//       each missing index is created by name; an index with a schema index's name but another
//       definition (columns, uniqueness, a WHERE clause, a method other than btree, or left
//       invalid) is renamed aside ("NAME_old", "NAME_old2", ...) and the right one created.
//     Nothing else is ever dropped: columns and indexes the schema lacks stay.
// A type change never changes a stored value. Where every value converts exactly (a wider
// integer, a longer varchar or text, numeric with room for every digit, JSON to or from text)
// the column is cast plainly; otherwise the conversion refuses any value that would not come
// back the same (out of range, cut, rounded, reformatted), so the table's transaction fails
// with "...: the stored value 'V' would not come back the same ..." and the table stays as it
// was. Text or JSON becoming jsonb is exact but for an object that repeats a key, of which jsonb
// keeps only the last: a statement before the change fails on the first such value, quoting it.
// What jsonb does without loss (spacing, the order of an object's keys, the writing of a number
// or of an escaped character) counts as no change. Times without a zone (timestamp) are the
// service's own: a change to or from timestamptz reads or writes them in the process time zone
// (ProcessTimeZone), whatever the session's zone, and the statement's note says so. The
// default is dropped before the change and set again after it.
// Differences a plan leaves (key columns are never altered) are listed as its warnings. An
// index name already used by another relation of the schema, or a table name used by a
// relation that is not a table, is an error (PostgreSQL would otherwise skip or refuse it).
//
// A MigrationRun migrates the tables of one database, one schema at a time, in the order
// given. It refuses a database whose encoding cannot hold the tables' comments (anything but
// UTF8 and SQL_ASCII, which stores the bytes unchecked), holds the migration lock for the
// whole run (migration_lock.h: processes starting at once migrate one after another and every
// table is created by exactly one of them), and reads the catalog once at the start, keeping it
// up to date as it applies each table. Each table's statements run in one transaction: a
// failing statement leaves that table as it was, and the table's error names what the
// statement did and carries the server's message (one line). Table locks are taken the way
// live schema changes are: each try waits at most tableLockTimeout for a lock (so the reads
// that queue behind a waiting ALTER wait no longer than that), and a try that times out is
// rolled back and tried again after tableLockPause, for up to tableLockWait in all (a wait
// shorter than a try cuts the try short); then the table fails naming who holds its lock. Once
// the session holding the migration lock is lost, the table that finds out fails with that
// error and every later one comes back kSkipped ("not reached") without a statement sent.
// Every statement of the run is bounded by statementTimeout plus tableLockTimeout: its
// transactions set that as their statement_timeout (SET LOCAL, in the message that sets their
// lock_timeout, so it costs no round trip) and the handle takes it as the deadline of its round
// trips (DB::BoundStatements), so a frozen network or server ends the run as a lost connection.
// An interrupted run (see Options::interrupt) finishes or rolls back the table under way;
// later tables come back kSkipped.
//
// A plan foretells the failures the catalog shows: a table the role may not change (only its
// owner, or a member of the owning role, may), a table the role may not create (no CREATE
// privilege on the schema). A plan-only run takes no lock and changes nothing; besides planning
// it asks which views depend on a column whose type a statement changes (one query per table
// with such a change) and the rows (read-only, one query per statement that may fail on them)
// whether a statement will fail: a NOT NULL column added
// without a default to a table with rows, NOT NULL set on a column holding NULLs, a type change
// over values that do not fit (counted), a jsonb change over values repeating a key, a key or
// unique index over repeated values.
//
// Thread-safety: a MigrationRun is used by one thread at a time; Options::interrupt and
// DB::Cancel may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/orm/catalog.h"
#include "platform/orm/db.h"
#include "platform/orm/migration_lock.h"
#include "platform/orm/schema.h"

namespace orm {

// One statement of a plan, with what a reader of the plan needs to know about it.
struct Statement {
  std::string sql;
  // What it does, in words; a failure of the statement is reported as "DOES: ERROR".
  std::string does;
  // What the statement removes from the table, when it removes something ("the UNIQUE
  // constraint \"t_c_key\" on \"c\", which the record does not declare"); else empty.
  std::string drops;
  // Anything else a reader of the plan should know ("the index \"i\" on (\"r\") is not the
  // record's; it stays as \"i_old\""); may be empty.
  std::string note;
  // A read-only query counting the rows that make the statement fail (0: it will not), and
  // the words for what is wrong with them ("NULL in \"c\""); empty: no check.
  std::string checkSql;
  std::string checkCounts;
  // Set when the statement will (or may) fail: by the plan, for what the catalog shows (a
  // privilege the role lacks); by a plan-only run, for a view on the column whose type it
  // changes and for the rows present ("will fail on 3 rows: NULL in \"c\"").
  std::string willFail;
  // A type change: the column whose type it changes; else empty.
  std::string typeOf;
};

struct TablePlan {
  std::vector<Statement> statements;
  // Differences between the table and its schema that the statements leave (key columns).
  std::vector<std::string> warnings;
};

// The plan that brings the catalog's table to `want` (no statements: nothing to do).
base::Result<TablePlan> Plan(const TableSchema& want, const Catalog& catalog);

// The catalog as it stands once `want`'s plan has run.
void ApplyToCatalog(const TableSchema& want, Catalog* catalog);

// The SQL texts of `statements`, in order.
std::vector<std::string> SqlOf(const std::vector<Statement>& statements);

struct TableOutcome {
  // kSkipped: the run was interrupted, or had lost its session, before this table; nothing was
  // sent for it ("not reached").
  enum class State { kCreated, kUpdated, kUnchanged, kFailed, kSkipped };
  State state = State::kUnchanged;
  std::vector<Statement> statements;  // run (or, in a plan, to run)
  std::vector<std::string> warnings;  // see TablePlan
  base::Error error;                  // kFailed and kSkipped only
  std::string schema;                 // where the table is, or is (to be) created
};

class MigrationRun {
 public:
  struct Options {
    // Read the catalog and plan, change nothing (no lock is taken).
    bool planOnly = false;
    // How long to wait for the migration lock that another process holds.
    std::chrono::milliseconds lockWait = std::chrono::minutes(5);
    // How long one try at a table waits for a lock another session holds on it.
    std::chrono::milliseconds tableLockTimeout = std::chrono::seconds(2);
    // How long in all a table keeps trying, and the pause between two tries.
    std::chrono::milliseconds tableLockWait = std::chrono::minutes(1);
    std::chrono::milliseconds tableLockPause = std::chrono::seconds(1);
    // How long one statement may work, besides waiting up to tableLockTimeout for its lock:
    // their sum bounds every statement of the run (see above). Zero: the session's time-out.
    std::chrono::milliseconds statementTimeout = std::chrono::minutes(5);
    // Told, in words, what the run waits for: the migration lock (with its holders, as it
    // starts to wait and every 30 seconds) and a table's lock (as its tries begin).
    std::function<void(const std::string& message)> onWait;
    // When set (by another thread, which then calls DB::Cancel on the run's handle), the run
    // stops: a wait ends, the table under way is rolled back unless it is committing, and
    // later tables are skipped.
    const std::atomic<bool>* interrupt = nullptr;
  };

  // Checks the database's encoding, takes the migration lock (unless planOnly), then reads
  // the catalog. On error nothing is held.
  static base::Result<std::unique_ptr<MigrationRun>> Open(std::shared_ptr<DB> db, Options options);
  ~MigrationRun();

  // Plans `want` against the catalog and, unless planning only, applies it in one transaction.
  TableOutcome Migrate(const TableSchema& want);

  // Releases the lock and gives the handle back its own deadlines; also done by the
  // destructor. Idempotent.
  void Close();

  const Catalog& catalog() const { return catalog_; }

 private:
  MigrationRun(std::shared_ptr<DB> db, Options options) : db_(std::move(db)), options_(std::move(options)) {}
  bool Interrupted() const;
  // Runs the statements of `out` in one transaction, trying again while a lock times out.
  base::Error Apply(const std::string& table, const std::vector<Statement>& statements);
  // Fills willFail of the type changes of columns that views depend on.
  void ForetellViews(const std::string& table, std::vector<Statement>& statements);
  // Fills willFail of the statements that carry a check.
  void CheckRows(std::vector<Statement>& statements);

  std::shared_ptr<DB> db_;
  Options options_;
  Catalog catalog_;
  // "SET LOCAL ...; " bounding a transaction's waits: `lockTimeout` and the run's statement bound.
  std::string Limits(std::chrono::milliseconds lockTimeout) const;

  std::unique_ptr<MigrationLock> lock_;
  std::chrono::milliseconds bound_{0};  // every statement's, on the server (zero: the session's)
};

}  // namespace orm
