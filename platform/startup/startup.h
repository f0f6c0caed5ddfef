// Start-up lists: every module's start-up step, run once, in list order, on the main thread,
// before the program does its work. Executables write their list out in one place (no
// reliance on static-initialisation order) and may share pieces of it.
#pragma once

#include <span>

namespace startup {

// One module's start-up step.
struct Step {
  const char* module;  // for diagnostics only
  void (*run)();
};

// Runs every step in order. A step that raises a fatal error (base::Fatal) or throws ends the
// process with the error on standard error and exit status 2; no later step runs.
void Run(std::span<const Step> steps);

}  // namespace startup
