// Ctrl-C, SIGTERM and SIGHUP for a command-line tool that stops cleanly: the signals are
// blocked in every thread and taken by a thread of their own, which calls `onSignal` with the
// signal and the number of stop signals that came before it (0 for the first), so that a tool
// can wind down at the first and end at once at the next.
//
// Call once, before any other thread starts: threads inherit the blocked signals. `onSignal`
// runs on the signal thread, one call at a time; it may end the process.
#pragma once

#include <functional>

namespace cli {

void CatchStopSignals(std::function<void(int signal, int before)> onSignal);

}  // namespace cli
