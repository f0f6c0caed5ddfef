// config-cdk: issues new CDK redemption codes into config_gift_cdk, for operators.
//
// It starts up like config-migrate (the framework's steps: configuration discovery, settings,
// time zone, logger), opens the database of the group "default" and, after checking that the
// table is there with its unique code index, stores the codes batch by batch
// (service::IssueCodes). Standard output carries only the codes (or nothing, with --out); the
// framework's log lines, the progress bar, the summary and errors go to standard error.
//
// Once issuing has begun, SIGINT, SIGTERM and SIGHUP stop the run after the batch under way,
// which is stored and listed as usual, and the run ends as a failure (status 1). Only SIGKILL
// ends it at once; the server then rolls back a batch not yet committed.
//
// Exit status: 0 all codes stored; 1 a failure after start-up; 2 a bad command line or a failed
// start-up.
#pragma once

namespace configcdk {

// The whole tool; never returns (it ends the process with its exit status).
[[noreturn]] void Main(int argc, char** argv);

}  // namespace configcdk
