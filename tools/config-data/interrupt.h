// Ctrl-C and friends during a long export, import or lint: SIGINT, SIGTERM and SIGHUP are
// taken by a thread of their own (every other thread has them blocked). The first one is
// noted (Interrupted) and cancels the statements running on the registered database handles,
// so that the command stops at the next row or statement, undoes what it began (temporary
// files, the open transaction: nothing of an import is stored) and says so; a second one ends
// the process at once (status 1; the server rolls back an open transaction).
#pragma once

#include <atomic>
#include <memory>

#include "modules/config/data/stop.h"
#include "platform/base/error.h"
#include "platform/orm/db.h"

namespace configdata {

// Blocks the signals and starts the thread; call before any other thread starts.
void CatchInterrupts();
// The signal received, or 0.
int Interrupted();
// "stopped by signal 2 (Interrupt)" once a signal came; no error before.
base::Error StopError();
// Set once a signal came (for waits that watch a flag).
const std::atomic<bool>* InterruptFlag();
// The engine's stop for the first signal: its error is StopError's.
Stop InterruptStop();
// Statements running on `db` are cancelled at the first signal.
void CancelOnInterrupt(std::shared_ptr<orm::DB> db);

}  // namespace configdata
