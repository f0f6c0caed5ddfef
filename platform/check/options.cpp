#include "platform/check/options.h"

#include <cstdio>

#include "platform/base/process.h"
#include "platform/check/report.h"
#include "platform/check/runner.h"

namespace check {

namespace {

bool IsFrameworkOption(std::string_view name) {
  return name.starts_with("kwil.");
}

}  // namespace

int RunWithOptions(const std::vector<std::string>& args, const std::vector<CheckEntry>& checks) {
  ReportMode mode = ReportMode::kQuiet;
  RunSettings settings;
  for (const std::string& arg : args) {
    if (arg == "--") break;
    std::string_view a = arg;
    if (a.size() < 2 || a[0] != '-') break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    const size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "true" : a.substr(eq + 1);
    if (IsFrameworkOption(name)) continue;
    if (name == "test.v") {
      mode = value == "test2json" ? ReportMode::kFramed : (value == "false" ? ReportMode::kQuiet : ReportMode::kVerbose);
    } else if (name == "test.fullpath") {
      settings.fullPath = value != "false";
    } else {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
      return 2;
    }
  }
  Report report(mode);
  Runner runner(report, settings);
  const bool passed = runner.RunPasses(checks);
  if (!runner.ranAny()) std::fputs("testing: warning: no tests to run\n", stderr);
  report.Final(passed);
  return passed ? 0 : 1;
}

}  // namespace check
