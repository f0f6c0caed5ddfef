// config-server: the configuration service's server, for game servers and the back office,
// and the commands that manage its tokens (command_line.h).
//
// It starts up like the other tools (configuration discovery, named on standard error; the
// framework's steps: settings, time zone, logger, Redis node), then serves (serve.h) or runs a
// token command (tokens.h). Log lines go to standard output when serving; a token command keeps
// standard output for its own answer and sends log lines to standard error.
#pragma once

namespace configserver {

// The whole program; never returns (it ends the process with its exit status).
[[noreturn]] void Main(int argc, char** argv);

}  // namespace configserver
