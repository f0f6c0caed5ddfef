/*
 * Stores the arguments once in a function-local vector and rescans them from the start for each
 * option lookup.
 */
#include "platform/base/cmdline.h"

namespace base {

namespace {
std::vector<std::string>& Args() {
  static std::vector<std::string> args;
  return args;
}

// The framework's switches; every other framework option takes a value.
bool IsSwitch(std::string_view name) { return name == "kwil.log.debug"; }
}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  // With argc 0 there is no program name to skip, and the range must stay empty.
  Args().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

const std::vector<std::string>& CommandLineArgs() { return Args(); }

std::optional<std::string> CommandLineOption(std::string_view name) {
  std::optional<std::string> found;
  const std::vector<std::string>& args = Args();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    std::string_view a = arg;
    if (a.size() < 2 || a[0] != '-') continue;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    // Only a prefix match: a longer name leaves a rest that is neither empty nor starts with '=',
    // and is ignored below.
    if (a.substr(0, name.size()) != name) continue;
    const std::string_view rest = a.substr(name.size());
    if (rest.empty()) {
      if (IsSwitch(name)) {
        found = "true";
      } else if (i + 1 < args.size()) {
        // Consumes the value too, so one starting with '-' is not read as an option; with no
        // argument left, found keeps its earlier value.
        found = args[++i];
      }
    } else if (rest[0] == '=') {
      found = std::string(rest.substr(1));
    }
  }
  return found;
}

}  // namespace base
