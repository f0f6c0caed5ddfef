// A stop signal while a tool connects to the database: the attempt ends at once, instead of
// after the connection's time-out, and the tool ends with its own status for an interrupt
// instead of the fatal report of a failed connection.
//
// Call StopConnecting at the first stop signal (on the signal thread, cli::CatchStopSignals).
// Every connection attempt under way ends at once and every later one fails at once
// (orm::InterruptConnects). Once an attempt has failed for it, the process's next exit (the
// failed start-up's fatal report, or any other) ends it with `status` and `lastWords` instead.
// Returns whether an attempt was under way. Thread-safe; it takes the process's exit guard
// (base::SetExitGuard).
#pragma once

#include <string>

namespace cli {

bool StopConnecting(int status, std::string lastWords);

}  // namespace cli
