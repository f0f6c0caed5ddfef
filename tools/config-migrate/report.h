// config-migrate's report of a run: what each registration did, then a summary.
//
// A migration writes one line per registration on `out` (30 lines, config_map twice):
//   TABLE created | TABLE updated (N statements) | TABLE unchanged | TABLE failed: ERROR
// A plan writes, for each table with something to do, its statements as a psql script, one
// transaction per table so that a table is never left half-made:
//   -- TABLE: create | -- TABLE: update
//   BEGIN;
//   -- drops: WHAT          (before each statement that removes something)
//   -- note: WHAT           (before a statement a reader should know more about)
//   -- will fail: N ROWS    (before a statement the rows present make fail)
//   STATEMENT;
//   COMMIT;
// and a table the plan cannot be made for as "TABLE failed: ERROR" on `err`. Warnings (the
// differences a migration leaves) go to `err` as "warning: TABLE: TEXT" in a migration, and
// under the table's header as "-- warning: TEXT" in a plan. Registrations an interruption
// skipped write nothing.
//
// Finish writes the summary, counted by table (a table registered twice counts once, as what
// was done to it):
//   29 tables: 2 created, 1 updated, 26 unchanged, 0 failed[, 3 not reached]
// in a plan as an SQL comment, after "-- no changes" when there is nothing to do:
//   -- 29 tables: 2 to create, 1 to update, 26 unchanged, 0 failed
//
// Not thread-safe: the start-up thread reports.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "platform/orm/migrate.h"

namespace configmigrate {

class Report {
 public:
  Report(FILE* out, FILE* err, bool plan) : out_(out), err_(err), plan_(plan) {}

  // One registration's outcome.
  void Table(const std::string& table, const orm::TableOutcome& outcome);
  // The summary.
  void Finish();

  bool anyFailed() const;
  // Some table has statements to run (a plan) or ran some (a migration).
  bool anyChange() const;
  // The run was interrupted before its end: a table was skipped or rolled back for it.
  bool interrupted() const { return interrupted_; }

 private:
  void Plan(const std::string& table, const orm::TableOutcome& outcome);

  FILE* out_;
  FILE* err_;
  bool plan_;
  bool interrupted_ = false;
  // Per table, what was done to it: the registration that did most counts.
  std::map<std::string, orm::TableOutcome::State> tables_;
};

}  // namespace configmigrate
