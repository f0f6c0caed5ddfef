// config-data lint: checks the files of DIR, or without DIR the database (one read-only
// snapshot), against what the tables document, and reports each finding with its severity.
//
// The checks, in this order for each row:
//   - every member is one of the table's and holds what its column can (the import's checks,
//     values.h); a file row also gives every required member;
//   - columns of named constants hold one of them (lint_rules.h);
//   - the colour filter of config_shiny keeps its named bounds;
//   - CDK codes are 16 characters of the code alphabet;
//   - references to another table of this system name a row that exists there (the targets
//     are read first, from DIR or the database; a target file missing from DIR is a warning and
//     those references go unchecked);
//   - a boss script compiles and its top-level code leaves a hookAction function (hookAction,
//     HookAction or hookaction), checked by the hook runner's engine with stand-ins for
//     useSkill and switchPet, under a time budget per script (and one for all scripts: those
//     left when it is spent are a warning each); the hook itself is never called.
// Faults of a whole file (unreadable, no array, syntax errors) are error findings of that table.
//
// Text output, one line per finding: "error: TABLE id=N member: message" (rows of a file
// without a readable id are named "row=N", by their index). --json: one JSON array of objects
// {"severity","table","id","row","member","message","file","line"} (absent parts are null).
// A summary line goes to standard error.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "modules/config/data/export.h"
#include "modules/config/data/stop.h"
#include "modules/config/data/tables.h"

namespace configdata {

struct LintOptions {
  std::string dir;  // empty: the database
  bool json = false;
  std::chrono::milliseconds scriptBudget = std::chrono::seconds(1);   // each boss script
  std::chrono::milliseconds scriptsBudget = std::chrono::seconds(60); // all of them together
  // Ends the lint at the next row or script; Lint then returns its error.
  Stop stop;
};

// Lints `selected` (reading targets of references from `all`); `groups` are the databases
// (used without DIR). Returns whether an error-level finding was reported; an error when the
// database could not be read.
base::Result<bool> Lint(const std::vector<const TableSpec*>& selected, const std::vector<TableSpec>& all,
                        const std::vector<GroupTables>& groups, const LintOptions& options, FILE* out, FILE* err);

}  // namespace configdata
