// config-data: the configuration service's tables as files, for operators: export, import
// (check, plan, apply) and lint.
//
// It starts up like config-migrate (the framework's steps: configuration discovery, settings,
// time zone, logger), opens the database of each table's group when the command needs one, and
// runs the command (export.h, import.h, lint.h). Standard output carries the command's report;
// the framework's log lines and all faults go to standard error.
//
// Exit status: 0 done; 1 invalid files, a failed export or apply, or an error-level lint
// finding; 2 a bad command line or a failed start-up; 4 pending changes (import --plan
// --exit-code).
#pragma once

namespace configdata {

// The whole tool; never returns (it ends the process with its exit status).
[[noreturn]] void Main(int argc, char** argv);

}  // namespace configdata
