// The persistence core: one ORM handle per database group, and table creation.
//
// CreateTable is called by each table's start-up registration. With AutoMigrate of
// kwil::Config off it does nothing (no configuration read, no connection). Otherwise it opens
// the record's group once (InitDB: node from the configuration, driver from kwildb), caches
// the handle in kwil::GormDBS and migrates the record's table (platform/orm/migrate.h). The
// first registration of a group opens a migration run on its handle (the migration lock and
// one catalog read), later ones join it, and FinishMigrations, the start-up step after the
// last registration, ends it; the order of registration is the order tables are migrated.
//
// A group that cannot be opened ends start-up: the fatal error "failed to connect database",
// whose cause (free of passwords) is the failure, so the fatal report tells what to fix (a
// login refused for want of a password names where one is read from: the node's pass and
// its variable, PGPASSWORD, ~/.pgpass). A
// table that cannot be migrated is left as it was and CreateTable returns the first failing
// statement's error; the registrations go on. A group whose migration run cannot begin (the
// migration lock not obtained in time, a database encoding that cannot hold the comments, an
// unreadable catalog) fails its first table with that reason and each later table of the
// group with "not migrated: the migration run of this database could not begin (see table
// FIRST)", so the reason is told once.
//
// Unless a report function is set (the operator's tool), every registration that fails logs
// one error line, "migrate table TABLE failed: REASON", a difference the migration leaves
// (see orm::TablePlan) a warning line, and a wait for a lock held by another session a warning
// line naming the holder, through kwil::Logger (standard error before the logger exists).
//
// Thread-safety: start-up thread only (GormDBS has no lock). Handles may be shared afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/kwil/model.h"
#include "platform/base/result.h"
#include "platform/orm/migrate.h"

namespace orm {
class DB;
}

namespace kwil {

// What a migration run does besides AutoMigrate, for the operator's tool.
struct MigrationOptions {
  bool force = false;  // migrate whatever AutoMigrate says
  // The run's own options: plan only, lock waits; null callbacks there log (see above).
  orm::MigrationRun::Options run;
  // Called once per registration that reached the migrator, with the table and its outcome;
  // replaces the log lines of failures and warnings.
  std::function<void(const std::string& table, const orm::TableOutcome& outcome)> report;
};

// Replaces the options (default: none of them). Start-up thread only.
void SetMigrationOptions(MigrationOptions options);

// Opens the handle of database `group` ("" means "default") and stores it in GormDBS under
// that name. Every failure raises base::Fatal("failed to connect database", cause kept); the
// returned error is always empty.
base::Result<std::shared_ptr<orm::DB>> InitDB(const std::string& group);

// The handle of `model`'s group: from GormDBS, else opened by InitDB and stored under the
// group name as given (so "" and "default" both hold it).
std::shared_ptr<orm::DB> getDBbyModel(const IModel& model);

// With AutoMigrate on (or forced): the group's handle, then the table of `model` described by
// `fields` is created or brought up to date; returns the first failing statement's error. With
// it off: nothing happens and no error. Requires kwil::Config. Registrations call the typed
// form below, which takes the record's own field table.
base::Error CreateTable(const IModel& model, const orm::Fields& fields);

template <TableRecord R>
base::Error CreateTable(const R& model) {
  return CreateTable(model, R::Fields());
}

// Ends the migration runs the registrations opened (releases their locks). The start-up step
// after the last registration; harmless when none is open.
void FinishMigrations();

// Stops the migrations, from any thread (a signal's): a wait for a lock ends, the table under
// way is rolled back unless it is committing, and later registrations are skipped (their
// outcome kSkipped). For good: a process interrupts once.
void InterruptMigrations();

// Test hook: replaces the migrator CreateTable hands each table to (null: the real one).
class Migrator {
 public:
  virtual ~Migrator() = default;
  virtual base::Error Migrate(orm::DB& db, const IModel& model, const orm::Fields& fields) = 0;
};
void TEST_SetMigrator(Migrator* migrator);

}  // namespace kwil
