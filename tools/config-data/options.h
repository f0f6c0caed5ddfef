// config-data's command line: the command, its folder, its options, and the usage text.
//
//   config-data export DIR [--tables T,T...]
//   config-data import DIR [--plan [--exit-code]] [--prune] [--note TEXT] [--author NAME] [--tables T,T...]
//   config-data lint [DIR] [--json] [--tables T,T...]
//
// Every option is one row of the table in options.cpp (name, value, commands it belongs to,
// help); the reader and UsageText() are both derived from it. An option is written --name or
// --name=VALUE / --name VALUE (one dash will do) and may be given once. The framework's own
// options (--kwil.config.file, --kwil.config.path, --kwil.log.debug) are let through for its
// configuration reader. Table names are checked against the tables the tool knows.
//
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace configdata {

enum class Command { kNone, kExport, kImport, kLint };

struct CommandLine {
  bool help = false;
  Command command = Command::kNone;
  std::string dir;                  // empty: none given (lint reads the database)
  std::vector<std::string> tables;  // --tables; empty: every table
  bool plan = false;
  bool exitCode = false;
  bool prune = false;
  bool json = false;
  std::optional<std::string> note;    // --note: why (the release's note)
  std::optional<std::string> author;  // --author: who (default: the operating system's user)
};

// Reads `args` (the arguments after the program name); `known` are the table names --tables
// may give. Errors read "unknown option --x", "--tables needs a value", "--prune belongs to
// import", "unknown table \"x\" (did you mean \"y\"?)", "no command given (export, import or
// lint)", "export needs a folder".
base::Result<CommandLine> ReadCommandLine(const std::vector<std::string>& args, const std::vector<std::string>& known);

std::string UsageText();

}  // namespace configdata
