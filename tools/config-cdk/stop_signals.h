// How config-cdk is stopped while it issues: SIGINT (Ctrl-C), SIGTERM and SIGHUP.
//
// The first of them asks the run to stop after the batch under way, which is stored and listed
// as usual (Caught() tells the run); `first` is called to say so. The second ends the run at
// once: `second` is called, and must end the process with its report of what is stored,
// whatever the run's thread is waiting for (a lock, a stalled server, a blocked output).
// Both are called on a thread of their own, never inside the signal handler.
#pragma once

#include <functional>

#include "platform/base/error.h"

namespace configcdk {

// Installs the handlers and starts the thread that calls `first` and `second`; once per process.
base::Error CatchStopSignals(std::function<void(int signal)> first, std::function<void(int signal)> second);

// The first stop signal caught, 0 while none was.
int CaughtStopSignal();

}  // namespace configcdk
