/*
 * Builds the version line from constants set at build time and, when an argument asks for it,
 * prints it and ends the process.
 */
#include "platform/cli/version.h"

#include <cstdio>

#include "platform/base/process.h"

namespace cli {
namespace internal {
// Written by build_info.cmake at build time.
extern const char kProjectVersion[];
extern const char kCommit[];
extern const bool kModified;
extern const char kNoCommitReason[];
}  // namespace internal

std::string VersionText(std::string_view program) {
  std::string out = std::string(program) + " " + internal::kProjectVersion + " (commit ";
  // Without a commit the reason takes its place, and the modified flag is not looked at.
  if (*internal::kCommit == '\0') return out + "unknown: " + internal::kNoCommitReason + ")";
  out += internal::kCommit;
  if (internal::kModified) out += " with uncommitted changes";
  return out + ")";
}

void HandleVersionOption(int argc, const char* const* argv, std::string_view program) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // What follows "--" is left to the tool, even a --version.
    if (arg == "--") return;
    if (arg == "--version" || arg == "-version") {
      std::fputs((VersionText(program) + "\n").c_str(), stdout);
      base::ExitProcess(0);
    }
  }
}

}  // namespace cli
