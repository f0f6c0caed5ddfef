// config-migrate: creates or brings up to date every table of the configuration service, for
// operators. It starts up like the check executable (same configuration discovery, settings
// and framework steps), then runs the tables' registrations with migration forced on, whatever
// vorlane.autoMigrate says, and reports each registration on one line (report.h).

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/kwil/persistence.h"
#include "modules/config/model/registrations.h"
#include "modules/config/redeem/redemption_table.h"
#include "modules/config/service/startup_list.h"
#include "modules/dict/model/registrations.h"
#include "platform/base/cmdline.h"
#include "platform/base/duration.h"
#include "platform/base/process.h"
#include "platform/cli/config_notice.h"
#include "platform/cli/stop_signals.h"
#include "platform/cli/version.h"
#include "platform/config/config.h"
#include "tools/config-migrate/report.h"

namespace {

using std::chrono::milliseconds;

// The counts 28 and 27, the default waits and the exit statuses are plain text, not derived from
// the code. Adding a registration or changing a default or a status means editing them here too.
constexpr const char* kUsage =
    "usage: config-migrate [--plan [--exit-code]] [--lock-timeout D] [--lock-wait D]\n"
    "                      [--kwil.config.file=FILE] [--kwil.config.path=DIR]\n"
    "\n"
    "Creates or brings up to date the configuration service's tables in the database of the\n"
    "group \"default\" (the configuration's database section), whatever vorlane.autoMigrate\n"
    "says. Tables are migrated in registration order, each in one transaction, so a failure or\n"
    "Ctrl-C leaves a table as it was. No table, column, index or row is ever dropped and no\n"
    "stored value is changed (a type change that would cut or round a value fails instead).\n"
    "What may be removed, to match the tables' definitions: a single-column UNIQUE constraint\n"
    "they do not declare, a primary key on other columns (replaced by theirs), and defaults,\n"
    "NOT NULL and comments they do not have. An index with a table's index name but another\n"
    "definition is renamed NAME_old and the right one created.\n"
    "\n"
    "Standard output: one line per registration (28; config_map is registered twice),\n"
    "  TABLE created | TABLE updated (N statements) | TABLE unchanged | TABLE failed: ERROR\n"
    "then a summary: 27 tables: 2 created, 1 updated, 24 unchanged, 0 failed\n"
    "Log lines, warnings and lock waits go to standard error.\n"
    "\n"
    "  --plan            connect and read the catalog, change nothing; print the statements\n"
    "                    a run would execute as a psql script, each table's in BEGIN/COMMIT\n"
    "                    under a \"-- TABLE\" line; \"-- drops:\" marks a statement that\n"
    "                    removes something, \"-- will fail\" one the rows present make fail;\n"
    "                    \"-- no changes\" when there is nothing to do\n"
    "  --exit-code       with --plan: exit with status 4 when changes are pending\n"
    "  --lock-timeout D  how long one try at a table waits for a lock another session holds\n"
    "                    on it (default 2s); reads of that table queue behind the waiting\n"
    "                    statement for no longer than this\n"
    "  --lock-wait D     how long to keep trying in all: a table's tries, with a pause of 1s\n"
    "                    between them (default 1m), and the wait for the migration lock that\n"
    "                    another migration or an import holds (default 5m)\n"
    "  -h, --help        this text\n"
    "  --version         print the version and the commit it was built from\n"
    "Durations are written 500ms, 2s, 1m30s (from 1ms to 24h).\n"
    "\n"
    "Exit status: 0 every table succeeded; 1 a table failed; 2 bad usage, or start-up or the\n"
    "connection failed (the reason on standard error); 4 --plan --exit-code found changes to\n"
    "make and no table failed; 130 interrupted (Ctrl-C, SIGTERM or SIGHUP) before the end:\n"
    "the table under way was finished or rolled back, the later ones were not touched.\n";

// The durations are optional so that an option not given leaves the migration's own default in
// place; main copies only those that are set.
struct Options {
  bool plan = false;
  bool exitCode = false;
  std::optional<milliseconds> lockTimeout;
  std::optional<milliseconds> lockWait;
};

Options g_options;
// Written by the signal callback and read by main once the migrations have ended; 0 means no
// signal was caught. Atomic because the callback can run while main is at work.
std::atomic<int> g_signal{0};

// What went wrong and where the options are, as the other tools say it; the whole help text
// would bury the one line that matters.
int BadUsage(const std::string& what) {
  std::fprintf(stderr, "config-migrate: %s\nRun config-migrate --help for the options.\n", what.c_str());
  return 2;
}

// A duration option's value: from 1ms to 24h.
base::Result<milliseconds> ReadWait(std::string_view option, std::string_view text) {
  auto d = base::ParseDuration(text);
  if (!d.ok()) return base::Errorf("invalid value %q for %s: %w", std::string(text), std::string(option), d.error());
  // Cut to whole milliseconds before the range check, so 0.9 ms becomes 0 and is refused. Both
  // limits themselves are accepted.
  auto ms = std::chrono::duration_cast<milliseconds>(*d);
  if (ms < milliseconds(1) || ms > std::chrono::hours(24)) {
    return base::Errorf("invalid value %q for %s: not from 1ms to 24h", std::string(text), std::string(option));
  }
  return ms;
}

// Returns the exit status for help or bad usage, or -1 to go on.
int ReadOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // An option's name without its dashes (one will do) and "=VALUE".
    std::string_view name = a.substr(0, a.find('='));
    name.remove_prefix(std::min(name.find_first_not_of('-'), size_t{2}));
    if (a == "--plan" || a == "-plan") {
      g_options.plan = true;
    } else if (a == "--exit-code" || a == "-exit-code") {
      g_options.exitCode = true;
    } else if (a == "--help" || a == "-help" || a == "-h") {
      // Ends the reading at once: arguments after the help option are not looked at, but a bad one
      // before it has already been reported.
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.starts_with("-") && (name == "lock-timeout" || name == "lock-wait")) {
      // Rebuilt with two dashes so that messages name the option the same way whether one dash or
      // two were typed.
      std::string option = "--" + std::string(name);
      std::string_view value;
      if (a.find('=') != std::string_view::npos) {
        value = a.substr(a.find('=') + 1);
      } else if (i + 1 < argc) {
        // Takes the next argument whatever it looks like: in "--lock-wait --plan", the text
        // "--plan" goes to ReadWait as the value and does not turn on the plan.
        value = argv[++i];
      } else {
        return BadUsage(option + " needs a value");
      }
      // The message of a refused value already names the option and the text. An accepted one is
      // stored in the field the name selects, so when an option is repeated the last value counts.
      auto wait = ReadWait(option, value);
      if (!wait.ok()) return BadUsage(wait.error().Message());
      (name == "lock-timeout" ? g_options.lockTimeout : g_options.lockWait) = *wait;
    } else if (a.rfind("--kwil.", 0) == 0 || a.rfind("-kwil.", 0) == 0) {
      // The framework's own options; a value may follow as the next argument.
      if (a.find('=') == std::string_view::npos && a.find("log.debug") == std::string_view::npos && i + 1 < argc) ++i;
    } else {
      return BadUsage("unknown argument " + std::string(argv[i]));
    }
  }
  // Checked after the loop, so the two options may come in either order.
  if (g_options.exitCode && !g_options.plan) return BadUsage("--exit-code goes with --plan");
  return -1;
}

// Ctrl-C, SIGTERM and SIGHUP: the first stops the migrations after the table under way, a
// second ends the process at once (the server rolls back a table's open transaction).
void CatchStopSignals() {
  cli::CatchStopSignals([](int s, int before) {
    // Stored before the migrations are told to stop, so that main can name the signal when it
    // finds the report interrupted.
    g_signal.store(s);
    // The count of earlier signals is 0 for the first one, which falls through to the orderly stop
    // below; any later one ends the process here.
    if (before > 0) base::ExitProcess(130, "config-migrate: interrupted again; tables not yet committed were rolled back");
    kwil::InterruptMigrations();
  });
}

}  // namespace

int main(int argc, char** argv) {
  cli::HandleVersionOption(argc, argv, "config-migrate");
  // Help (0) and bad usage (2) both end here, before any configuration is read or connection made;
  // only -1 goes on.
  if (int status = ReadOptions(argc, argv); status >= 0) base::ExitProcess(status);
  // Comes before start-up, so a Ctrl-C during the framework's steps is already handled by the
  // callback.
  CatchStopSignals();
  base::SetCommandLine(argc, argv);
  conf::SetMainSourceFolder(KWIL_MAIN_SOURCE_DIR);
  cli::SayConfigFile("config-migrate");

  // The report keeps standard output to itself; the framework's log lines go to standard error.
  FILE* out = stdout;
  // The copy keeps the original destination for the report while descriptor 1 is pointed at
  // standard error. Unlike in config-data, a failure here does not end the run: out falls back to
  // stdout, wherever that leads by then.
  int reportFd = dup(STDOUT_FILENO);
  if (reportFd >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) out = fdopen(reportFd, "w");
  if (out == nullptr) out = stdout;
  configmigrate::Report report(out, stderr, g_options.plan);

  startup::Run(service::FrameworkSteps());
  // The callback holds the report by reference, so the report must outlive the last registration;
  // as a local of main it does. Forcing is what makes the run independent of vorlane.autoMigrate.
  kwil::MigrationOptions migration{.force = true,
                                   .report = [&](const std::string& table, const orm::TableOutcome& o) {
                                     report.Table(table, o);
                                   }};
  migration.run.planOnly = g_options.plan;
  if (g_options.lockTimeout) migration.run.tableLockTimeout = *g_options.lockTimeout;
  // One option sets two limits: the wait for the migration lock and the total for one table's
  // tries. Their defaults differ (5m and 1m), but --lock-wait 10s makes both 10s.
  if (g_options.lockWait) migration.run.lockWait = migration.run.tableLockWait = *g_options.lockWait;
  migration.run.onWait = [](const std::string& message) { std::fprintf(stderr, "config-migrate: %s\n", message.c_str()); };
  // Must come before the registrations below: those steps do the migrating and are given no
  // options of their own, so settings made later would miss them.
  kwil::SetMigrationOptions(migration);
  // The order of these three calls is the order in which tables are migrated and reported.
  startup::Run(model::TableRegistrations());
  startup::Run(dict::TableRegistrations());
  startup::Run(redeem::RedemptionTableRegistrations());
  kwil::FinishMigrations();
  report.Finish();
  // Tested before failures, so an interrupted run exits with 130 even if a table had failed
  // earlier.
  if (report.interrupted()) {
    const int s = g_signal.load();
    // sigabbrev_np gives the name without its prefix, "TERM" for SIGTERM, hence the "SIG" put in
    // front. The fallback wording covers a report marked interrupted with no signal stored.
    const std::string by = s != 0 ? std::string("SIG") + sigabbrev_np(s) : "a signal";
    base::ExitProcess(130, "config-migrate: interrupted by " + by +
                               "; the table under way was finished or rolled back, the later ones were not touched");
  }
  // A failure outranks pending changes: a plan that finds both exits with 1, not 4.
  if (report.anyFailed()) base::ExitProcess(1);
  // ReadOptions has refused --exit-code without --plan, so a run that applies its changes ends
  // with 0 however many it made.
  base::ExitProcess(g_options.plan && g_options.exitCode && report.anyChange() ? 4 : 0);
}
