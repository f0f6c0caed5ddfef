// config-server's command line: serve (the default), or manage the tokens.
//
//   config-server [serve]
//   config-server token add --name NAME --role ROLE
//   config-server token list
//   config-server token revoke NAME
// and --help, --version, and the framework's own --kwil.config.file=... options anywhere.
// Pure functions; the usage text is built from the settings and role tables.
#pragma once

#include <string>
#include <vector>

#include "modules/config/api/roles.h"
#include "platform/base/result.h"

namespace configserver {

enum class Command { kServe, kTokenAdd, kTokenList, kTokenRevoke, kHelp };

struct CommandLine {
  Command command = Command::kServe;
  std::string name;                               // token add, token revoke
  configapi::Role role = configapi::Role::kReader;  // token add
};

// The command line without the program's name. Errors read as a usage error's first line.
base::Result<CommandLine> ReadCommandLine(const std::vector<std::string>& args);

std::string UsageText();

}  // namespace configserver
