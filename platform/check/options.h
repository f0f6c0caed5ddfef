// The check runner's command-line options and the run they drive.
//
// RunWithOptions reads the options that follow the program name, reports option errors on
// standard error (with the usage text; exit status 2), and runs the checks as the options
// say. It returns the exit status of the run: 0 when every check that ran passed (or none
// ran), 1 when one failed.
//
// The framework's own options (--kwil.config.file=, --kwil.config.path=, --kwil.log.debug)
// pass through untouched; their readers find them with base::CommandLineOption.
#pragma once

#include <string>
#include <vector>

#include "platform/check/check.h"

namespace check {

int RunWithOptions(const std::vector<std::string>& args, const std::vector<CheckEntry>& checks);

}  // namespace check
