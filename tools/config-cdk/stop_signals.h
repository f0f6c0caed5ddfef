// How config-cdk is stopped while it issues: SIGINT (Ctrl-C), SIGTERM and SIGHUP.
//
// The first of them asks the run to stop after the batch under way, which is stored and listed
// as usual (the run asks CaughtStopSignal() before each batch); `first` is called to say so.
// During a connection attempt it ends the attempt, and the process, at once (status 128+N;
// cli::StopConnecting).
// The second ends the run at once: `second` is called, and must end the process with its report
// of what is stored, whatever the run's thread is waiting for (a lock, a stalled server, a
// blocked output). Both are called on the signal thread (cli::CatchStopSignals), never inside a
// signal handler.
#pragma once

#include <functional>

namespace configcdk {

// Starts taking the stop signals; once per process, before any other thread starts. Until
// OnStopSignals is called, a first signal is only remembered (so the run stops before its first
// batch) and a second ends the process at once with status 128+N: nothing is stored yet.
void CatchStopSignals();

// What the first and the second signal do from now on.
void OnStopSignals(std::function<void(int signal)> first, std::function<void(int signal)> second);

// The first stop signal caught, 0 while none was.
int CaughtStopSignal();

}  // namespace configcdk
