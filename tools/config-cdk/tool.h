// config-cdk: issues new CDK redemption codes into config_gift_cdk, for operators.
//
// It starts up like config-migrate (the framework's steps: configuration discovery, settings,
// time zone, logger), opens the database of the group "default" and, after checking that the
// table is there with its unique code index, stores the codes batch by batch
// (service::IssueCodes) and lists each batch once it is committed (IssueRun, ListOutput).
// Standard output carries only the list (or nothing, with --out FILE); the framework's log
// lines, the progress bar, the summary and errors go to standard error.
//
// Once issuing has begun, the first SIGINT, SIGTERM or SIGHUP stops the run after the batch
// under way, which is stored and listed as usual; a second one ends it at once with the
// account of what is stored (stop_signals.h). The server rolls back a batch not yet committed.
//
// Exit status: 0 all codes stored; 1 a failure after start-up; 2 a bad command line or a failed
// start-up; 128 + the signal's number when stopped by a signal (130 for Ctrl-C).
#pragma once

namespace configcdk {

// The whole tool; never returns (it ends the process with its exit status).
[[noreturn]] void Main(int argc, char** argv);

}  // namespace configcdk
