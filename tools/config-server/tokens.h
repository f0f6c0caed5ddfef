// config-server's token commands: add, list, revoke (modules/config/api/token_store.h), on the
// database of the group "default". Run after the framework's start-up steps; a database that
// cannot be reached ends start-up (status 2).
#pragma once

#include <cstdio>

#include "tools/config-server/command_line.h"

namespace configserver {

// Runs the token command of `cl`, writing its answer to `out` and messages to standard error;
// returns the exit status: 0 done, 1 the command failed.
int RunTokenCommand(const CommandLine& cl, FILE* out);

}  // namespace configserver
