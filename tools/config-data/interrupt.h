// Ctrl-C and friends during a long export or import: SIGINT, SIGTERM and SIGHUP are noted
// rather than ending the process at once, so that the command stops at the next row, undoes
// what it began (temporary files, the open transaction) and says so.
#pragma once

namespace configdata {

// Installs the handlers (once the command's work begins).
void CatchInterrupts();
// The signal received, or 0.
int Interrupted();

}  // namespace configdata
