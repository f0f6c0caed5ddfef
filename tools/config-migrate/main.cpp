// config-migrate: creates or brings up to date every table of the configuration service, for
// operators. It starts up like the check executable (same configuration discovery, settings
// and framework steps), then runs the tables' registrations with migration forced on, whatever
// vorlane.autoMigrate says, and reports each registration on one line.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/kwil/persistence.h"
#include "modules/config/model/registrations.h"
#include "modules/config/service/startup_list.h"
#include "modules/dict/model/registrations.h"
#include "platform/base/cmdline.h"
#include "platform/base/process.h"
#include "platform/cli/config_notice.h"
#include "platform/cli/version.h"
#include "platform/config/config.h"

namespace {

constexpr const char* kUsage =
    "usage: config-migrate [--plan] [--kwil.config.file=FILE] [--kwil.config.path=DIR]\n"
    "\n"
    "Creates or brings up to date the configuration service's tables in the database of the\n"
    "group \"default\" (the configuration's database section), whatever vorlane.autoMigrate\n"
    "says. Tables are migrated in registration order, each in one transaction; nothing is\n"
    "ever dropped but a single-column UNIQUE constraint the tables do not declare.\n"
    "\n"
    "Standard output: one line per registration,\n"
    "  TABLE created | TABLE updated (N statements) | TABLE unchanged | TABLE failed: ERROR\n"
    "Log lines go to standard error.\n"
    "\n"
    "  --plan   connect and read the catalog, change nothing; print the statements a run\n"
    "           would execute, one per line, each ending in \";\"\n"
    "  --help   this text\n"
    "  --version  print the version and the commit it was built from\n"
    "\n"
    "Exit status: 0 every table succeeded; 1 a table failed; 2 bad usage, or start-up or the\n"
    "connection failed (the reason on standard error).\n";

FILE* g_report = stdout;
bool g_plan = false;
bool g_anyFailed = false;

void Report(const std::string& table, const orm::TableOutcome& o) {
  using State = orm::TableOutcome::State;
  if (o.state == State::kFailed) {
    g_anyFailed = true;
    std::fprintf(g_plan ? stderr : g_report, "%s failed: %s\n", table.c_str(), o.error.Message().c_str());
    return;
  }
  if (g_plan) {
    for (const std::string& s : o.statements) std::fprintf(g_report, "%s;\n", s.c_str());
    return;
  }
  switch (o.state) {
    case State::kCreated: std::fprintf(g_report, "%s created\n", table.c_str()); break;
    case State::kUnchanged: std::fprintf(g_report, "%s unchanged\n", table.c_str()); break;
    default:
      std::fprintf(g_report, "%s updated (%zu statement%s)\n", table.c_str(), o.statements.size(),
                   o.statements.size() == 1 ? "" : "s");
  }
  std::fflush(g_report);
}

// Returns the exit status for bad usage, or -1 to go on.
int ReadOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--plan" || a == "-plan") {
      g_plan = true;
    } else if (a == "--help" || a == "-help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.rfind("--kwil.", 0) == 0 || a.rfind("-kwil.", 0) == 0) {
      // The framework's own options; a value may follow as the next argument.
      if (a.find('=') == std::string_view::npos && a.find("log.debug") == std::string_view::npos && i + 1 < argc) ++i;
    } else {
      std::fprintf(stderr, "config-migrate: unknown argument %s\n\n%s", argv[i], kUsage);
      return 2;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  cli::HandleVersionOption(argc, argv, "config-migrate");
  if (int status = ReadOptions(argc, argv); status >= 0) base::ExitProcess(status);
  base::SetCommandLine(argc, argv);
  conf::SetMainSourceFolder(KWIL_MAIN_SOURCE_DIR);
  cli::SayConfigFile("config-migrate");

  // The report keeps standard output to itself; the framework's log lines go to standard error.
  int reportFd = dup(STDOUT_FILENO);
  if (reportFd >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) g_report = fdopen(reportFd, "w");
  if (g_report == nullptr) g_report = stdout;

  startup::Run(service::FrameworkSteps());
  kwil::SetMigrationOptions({.force = true, .planOnly = g_plan, .report = Report});
  startup::Run(model::TableRegistrations());
  startup::Run(dict::TableRegistrations());
  kwil::FinishMigrations();
  std::fflush(g_report);
  base::ExitProcess(g_anyFailed ? 1 : 0);
}
