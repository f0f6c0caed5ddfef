// --version for every command-line tool: the project version and the commit the tool was
// built from, read from git when it was built.
//
//   config-migrate 0.1.0 (commit 8d68db18ea782e8f3475bfdd5d556b1c6b0f1a06)
//   config-migrate 0.1.0 (commit 8d68db18ea782e8f3475bfdd5d556b1c6b0f1a06 with uncommitted changes)
//   config-migrate 0.1.0 (commit unknown: built from a source tree without git)
//
// A tool gets the option with one line at the top of main:
//   cli::HandleVersionOption(argc, argv, "config-data");
// and names it in its help with kVersionHelp.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// The help text of --version.
inline constexpr const char* kVersionHelp = "print the version and the commit it was built from";

// The version line of `program`, without a line feed.
std::string VersionText(std::string_view program);

// When an argument before "--" is --version (or -version), prints VersionText on standard
// output and ends the process with status 0; otherwise returns.
void HandleVersionOption(int argc, const char* const* argv, std::string_view program);

}  // namespace cli
