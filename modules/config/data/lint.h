// Lint: checks rows (of inputs, or of the database in one read-only snapshot) against what
// the tables document, and hands each finding over as data.
//
// The checks, in this order for each row:
//   - every member is one of the table's and holds what its column can (the import's checks,
//     row_check.h); a row of an input also gives every required member;
//   - columns of named constants hold one of them (lint_rules.h);
//   - the colour filter of config_shiny keeps its named bounds;
//   - CDK codes are 16 characters of the code alphabet;
//   - references to another table of this system name a row that exists there (the targets
//     are read first, from the inputs or the database; a target the inputs lack is a warning
//     and those references go unchecked);
//   - a boss script compiles and its top-level code leaves a hookAction function (hookAction,
//     HookAction or hookaction), checked by the hook runner's engine with stand-ins for
//     useSkill and switchPet, under a time budget per script (and one for all scripts: those
//     left when it is spent are a warning each); the hook itself is never called.
// Faults of a whole input (unreadable, no array, syntax errors) are error findings of that
// table.
//
// FindingText and FindingJSON are the two forms config-data prints:
//   error: config_shop id=7 product_type: want a whole number from 0 to 4294967295, got -1
//   {"severity":"error","table":"config_shop","id":7,"row":null,"member":"product_type",...}
//
// Thread-safety: a lint runs on the caller's thread and calls `sink` there; the stop may be
// requested from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/config/data/export.h"
#include "modules/config/data/row_file.h"
#include "modules/config/data/stop.h"
#include "modules/config/data/tables.h"
#include "platform/base/result.h"

namespace configdata {

enum class Severity { kError, kWarning };

struct Finding {
  Severity severity = Severity::kError;
  std::string table;
  std::optional<int64_t> id;
  std::optional<size_t> row;  // the row's index in its input
  std::string member;         // empty: the row's or the table's finding
  std::string message;
  std::string file;           // the input's name (a file's path); empty for the database
  size_t line = 0;            // 0: none
};

using FindingSink = std::function<void(const Finding&)>;

// "error: TABLE id=N member: message"; a row without a readable id is named "row=N".
std::string FindingText(const Finding& finding);
// {"severity","table","id","row","member","message","file","line"}, absent parts null; "row"
// only for a row without a readable id.
std::string FindingJSON(const Finding& finding);

// Where a lint finds the rows of each table: the files of a folder, or bytes in memory.
struct LintInputs {
  // What holds them, for messages ("DIR has no file T.json").
  std::string folder;
  // The rows of `table`, or nothing when the folder has none.
  std::function<std::optional<RowInput>(const TableSpec& table)> find;
};

// The files DIR/TABLE.json (a file that does not exist is missing).
LintInputs FolderInputs(const std::string& dir);
// `bytes` by table name, each named "FOLDER/TABLE.json" in findings.
LintInputs MemoryInputs(std::string folder, std::map<std::string, std::shared_ptr<const std::string>> bytes);

struct LintOptions {
  std::chrono::milliseconds scriptBudget = std::chrono::seconds(1);   // each boss script
  std::chrono::milliseconds scriptsBudget = std::chrono::seconds(60); // all of them together
  // Ends the lint at the next row or script; the lint then returns its error.
  Stop stop;
};

struct LintCounts {
  size_t errors = 0;
  size_t warnings = 0;
};

// Lints the rows of `selected` in `inputs` (reading targets of references from the tables of
// `all`), handing each finding to `sink`. An error only when stopped.
base::Result<LintCounts> LintRows(const std::vector<const TableSpec*>& selected, const std::vector<TableSpec>& all,
                                  const LintInputs& inputs, const LintOptions& options, const FindingSink& sink);

// Lints the stored rows of `selected`, in one read-only snapshot of each database of `groups`.
// An error when the database could not be read, or when stopped.
base::Result<LintCounts> LintDatabase(const std::vector<const TableSpec*>& selected, const std::vector<TableSpec>& all,
                                      const std::vector<GroupTables>& groups, const LintOptions& options,
                                      const FindingSink& sink);

}  // namespace configdata
