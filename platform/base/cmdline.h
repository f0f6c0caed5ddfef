// The process's command line, kept for the framework's own options (--kwil.config.file=...,
// --kwil.config.path=..., --kwil.log.debug=...), which the check runner passes through.
//
// SetCommandLine is called once by the entry before start-up; reads are thread-safe after.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

void SetCommandLine(int argc, const char* const* argv);
// The arguments after the program name.
const std::vector<std::string>& CommandLineArgs();

// The value of framework option `name` ("kwil.config.file"), written -name=value or
// --name=value; a value option also as -name VALUE, a switch (kwil.log.debug) also bare as
// -name (value "true"). Reading stops at "--". The last occurrence wins. These options are
// read before the check runner's own, so the whole command line is scanned.
std::optional<std::string> CommandLineOption(std::string_view name);

}  // namespace base
