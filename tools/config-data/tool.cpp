/*
 * Runs one export, import or lint command per process. Main reads the command line, moves the
 * report off standard output, runs the framework's start-up steps, fills g_tables and g_selected,
 * and only then opens the databases into g_groups, which the Run functions work on. That order
 * matters: g_selected holds pointers into g_tables, and OpenDatabases takes no arguments and finds
 * its input in these globals. The Run functions hand Main an exit status, while Fail ends the
 * process on the spot.
 */
#include "tools/config-data/tool.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/kwil/kwildb/kwildb.h"
#include "common/kwil/persistence.h"
#include "modules/config/data/export.h"
#include "modules/config/data/import.h"
#include "modules/config/data/lint.h"
#include "modules/config/data/release.h"
#include "modules/config/data/tables.h"
#include "modules/config/model/registrations.h"
#include "modules/config/service/sign.h"
#include "modules/config/service/startup_list.h"
#include "modules/dict/model/registrations.h"
#include "platform/base/cmdline.h"
#include "platform/base/format.h"
#include "platform/base/process.h"
#include "platform/cli/config_notice.h"
#include "platform/cli/version.h"
#include "platform/config/config.h"
#include "platform/database/database.h"
#include "platform/orm/lock_holders.h"
#include "platform/startup/startup.h"
#include "tools/config-data/interrupt.h"
#include "tools/config-data/options.h"

namespace configdata {
namespace {

// Is plain stdout until TakeStandardOutput has succeeded, so Fail can flush it at any stage.
FILE* g_report = stdout;
std::vector<TableSpec> g_tables;
// Points into g_tables, so that vector must not grow or be reassigned once this is filled;
// g_groups holds the same pointers.
std::vector<const TableSpec*> g_selected;
// One entry per distinct group, in the order the selected tables first name them. Stays empty when
// lint reads a folder.
std::vector<GroupTables> g_groups;
Command g_command = Command::kNone;

// Flushes the report first, so that lines already printed come out ahead of the error. The prefix
// and the final newline are added here; callers pass neither.
template <class... A>
[[noreturn]] void Fail(int status, std::string_view format, const A&... args) {
  std::fflush(g_report);
  std::fputs(("config-data: " + base::Sprintf(format, args...) + "\n").c_str(), stderr);
  base::ExitProcess(status);
}

std::vector<std::string> KnownTables() {
  std::vector<std::string> names;
  for (auto list : {model::Registrations(), dict::Registrations()}) {
    for (const kwil::TableRegistration& r : list) {
      const std::string name = r.table();
      // A table can be registered more than once; it is listed once, at its first place.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

// Keeps standard output for the report; the framework's log lines go to standard error.
void TakeStandardOutput() {
  // Text still buffered in stdout would otherwise follow the descriptor to standard error after
  // the dup2 below.
  std::fflush(stdout);
  // The copy keeps the original destination open for the report. After dup2, whatever writes to
  // descriptor 1 reaches standard error instead. When dup or fdopen fails, dup2 is skipped, so
  // errno still belongs to the call that failed.
  const int fd = dup(STDOUT_FILENO);
  FILE* report = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (report == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    Fail(2, "cannot set up standard output: %s", std::strerror(errno));
  }
  g_report = report;
}

// Opens the database of every selected table's group (a failure ends start-up, status 2).
void OpenDatabases() {
  std::map<std::string, size_t> slot;
  for (const TableSpec* t : g_selected) {
    // The index offered is the one the next new entry will get, and emplace leaves an existing
    // name alone. Tables of groups a, b, a get 0, 1 and 0, so the third joins the first entry
    // without another connection.
    auto [it, fresh] = slot.emplace(t->group, g_groups.size());
    if (fresh) {
      auto db = kwil::InitDB(t->group);  // raises the fatal "failed to connect database"
      std::shared_ptr<orm::DB> reader;
      // Only an import gets a reader; for the other commands it stays null, and RunImport is the
      // one place that passes it on.
      if (g_command == Command::kImport) {
        // A second session on the node the first one chose.
        auto node = database::GetNode(t->group);
        if (!node.ok()) base::Fatal(base::Error::Wrap("failed to connect database", node.error()));
        auto second = kwildb::GetConn(*node);
        if (!second.ok()) base::Fatal(base::Error::Wrap("failed to connect database", second.error()));
        reader = *second;
      }
      CancelOnInterrupt(*db);
      if (reader) CancelOnInterrupt(reader);
      g_groups.push_back({*db, reader, {}});
    }
    g_groups[it->second].tables.push_back(t);
  }
}

const startup::Step kDatabaseSteps[] = {{"config-data", OpenDatabases}};

// The plan's lines on standard output, as the import hands its change set over.
class PlanPrinter : public ChangeSink {
 public:
  base::Error OnChange(const TableSpec& table, const Change& change) override {
    std::fprintf(g_report, "%s\n", ChangeText(table, change).c_str());
    return {};
  }
  // The true selects the plan's wording; RunImport passes false for tables that were really
  // stored.
  base::Error OnTable(const TableSpec& table, const TableCounts& counts) override {
    std::fprintf(g_report, "%s\n", CountsText(table, counts, true).c_str());
    return {};
  }
};

int RunExport(const CommandLine& cl) {
  auto files = ExportFiles(cl.dir, g_groups, InterruptStop());
  if (!files.ok()) {
    // A cancelled statement is the signal's doing.
    if (base::Error stop = StopError()) Fail(1, "%v; no file was replaced", stop);
    Fail(1, "%v", files.error());
  }
  // Reached only when the export as a whole succeeded, so a failed one prints no file lines.
  for (const ExportedFile& f : *files) {
    std::fprintf(g_report, "%s: %zu %s\n", f.table->FileName().c_str(), f.rows, f.rows == 1 ? "row" : "rows");
  }
  return 0;
}

void PrintFaults(const Faults& faults) {
  for (const Fault& f : faults.kept()) std::fprintf(stderr, "%s\n", FaultText(f).c_str());
  if (std::string more = faults.MoreText(); !more.empty()) std::fprintf(stderr, "%s\n", more.c_str());
  // The total comes from count(), not from the number of lines printed above, since kept() need
  // not hold every fault.
  std::fprintf(stderr, "config-data: %zu %s; nothing was changed\n", faults.count(),
               faults.count() == 1 ? "fault" : "faults");
}

void PrintFailure(const ImportResult& r) {
  // Tested first because with an unanswered commit neither of the messages below could be claimed.
  if (r.commitUnknown) {
    std::fprintf(stderr,
                 "config-data: the connection broke while the import was being committed: %s\n"
                 "config-data: it may or may not be stored; config-data import --plan shows what is\n",
                 r.failure.Message().c_str());
    return;
  }
  std::fprintf(stderr, "config-data: %s\n", r.failure.Message().c_str());
  // Groups are stored one after another. If the first of three is stored and the second fails,
  // committedGroups is 1 and the second message is printed.
  std::fprintf(stderr, r.committedGroups == 0 ? "config-data: nothing of this import was stored\n"
                                              : "config-data: the tables of the groups before this one were stored\n");
}

int RunImport(const CommandLine& cl, const ReleaseInfo& release) {
  ImportOptions options;
  options.plan = cl.plan;
  options.prune = cl.prune;
  options.release = release;
  options.stop = InterruptStop();
  // Tells the operator why nothing moves, on standard error to keep the report clear. The cast
  // drops fractions: 2700 ms is shown as 2 seconds.
  options.onLockWait = [](const std::vector<orm::LockHolder>& holders, std::chrono::milliseconds waited) {
    std::fprintf(stderr, "config-data: waiting for the migration lock, held by %s (%s so far)\n",
                 orm::DescribeHolders(holders).c_str(),
                 base::Sprintf("%v", std::chrono::duration_cast<std::chrono::seconds>(waited)).c_str());
  };
  std::vector<ImportGroup> groups;
  for (const GroupTables& g : g_groups) {
    // The reference is good only until the next emplace_back, which may move the entries; it is
    // not kept beyond this pass.
    ImportGroup& group = groups.emplace_back();
    group.db = g.db;
    group.reader = g.reader;
    for (const TableSpec* t : g.tables) group.tables.push_back({t, RowInput::File(cl.dir + "/" + t->FileName()), {}});
  }
  PlanPrinter printer;
  ImportResult r = Import(groups, options, &printer);
  // The summaries of the groups stored (a plan printed its own with its changes).
  if (!cl.plan) {
    // Printed before the status is looked at, so an import that fails midway still lists the
    // tables of the groups it stored.
    for (const TableResult& t : r.tables) std::fprintf(g_report, "%s\n", CountsText(*t.table, t.counts, false).c_str());
  }
  std::fflush(g_report);
  for (const Release& made : r.releases) {
    std::fprintf(stderr, "config-data: release %lld recorded\n", static_cast<long long>(made.number));
  }
  switch (r.status) {
    // Status 4 needs all three conditions; a plan with changes but without the exit-code option
    // gives 0.
    case ImportResult::Status::kDone: return cl.plan && cl.exitCode && r.changes ? 4 : 0;
    case ImportResult::Status::kInvalid: PrintFaults(r.faults); return 1;
    case ImportResult::Status::kFailed: PrintFailure(r); return 1;
  }
  return 1;
}

int RunLint(const CommandLine& cl) {
  // Shared by the printer and the closing line below. The opening bracket goes out with the first
  // finding and a comma before each later one, so two findings give "[", A, ",", B, "]" and none
  // gives "[]".
  bool first = true;
  auto print = [&](const Finding& f) {
    if (!cl.json) {
      std::fprintf(g_report, "%s\n", FindingText(f).c_str());
      return;
    }
    std::fputs(first ? "[\n" : ",\n", g_report);
    first = false;
    std::fputs(FindingJSON(f).c_str(), g_report);
  };
  LintOptions options;
  options.stop = InterruptStop();
  auto counts = cl.dir.empty() ? LintDatabase(g_selected, g_tables, g_groups, options, print)
                               : LintRows(g_selected, g_tables, FolderInputs(cl.dir), options, print);
  // The array is closed before the error check, so the output is complete JSON even when lint
  // stopped early.
  if (cl.json) std::fputs(first ? "[]\n" : "\n]\n", g_report);
  std::fflush(g_report);
  if (!counts.ok()) Fail(1, "%v", counts.error());
  const size_t errors = counts->errors, warnings = counts->warnings, tables = g_selected.size();
  std::fprintf(stderr, "config-data: lint: %zu %s, %zu %s in %zu %s\n", errors, errors == 1 ? "error" : "errors",
               warnings, warnings == 1 ? "warning" : "warnings", tables, tables == 1 ? "table" : "tables");
  // Warnings alone leave the status at 0.
  return errors > 0 ? 1 : 0;
}

}  // namespace

void Main(int argc, char** argv) {
  cli::HandleVersionOption(argc, argv, "config-data");
  // Table names are checked against the registrations because g_tables is not loaded until after
  // start-up.
  auto commandLine = ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc), KnownTables());
  if (!commandLine.ok()) Fail(2, "%v\nRun config-data --help for the usage.", commandLine.error());
  const CommandLine& cl = *commandLine;
  if (cl.help) {
    std::fputs(UsageText().c_str(), stdout);
    base::ExitProcess(0);
  }

  // Who applies and why: refused before anything starts when out of bounds.
  const ReleaseInfo release{cl.author.value_or(OperatingSystemUser()), cl.note.value_or("")};
  if (cl.command == Command::kImport && !cl.plan) {
    if (base::Error err = CheckReleaseInfo(release)) Fail(2, "%v", err);
  }

  CatchInterrupts();  // before start-up starts threads: they inherit the blocked signals
  base::SetCommandLine(argc, argv);
  conf::SetMainSourceFolder(KWIL_MAIN_SOURCE_DIR);
  cli::SayConfigFile("config-data");
  // Has to follow the help text, which goes to the real stdout, and precede start-up, whose log
  // lines would otherwise mix with the report.
  TakeStandardOutput();
  startup::Run(service::FrameworkSteps());
  service::InitSignStageDays();

  auto tables = AllTables(std::chrono::system_clock::now());
  if (!tables.ok()) Fail(2, "%v", tables.error());
  g_tables = std::move(*tables);
  for (const TableSpec& t : g_tables) {
    // No names given means all tables. The selection keeps the order of g_tables, not that of the
    // command line, and a name given twice still selects its table once.
    if (cl.tables.empty() || std::find(cl.tables.begin(), cl.tables.end(), t.table) != cl.tables.end()) {
      g_selected.push_back(&t);
    }
  }
  g_command = cl.command;
  // Lint on a folder is the one case that runs without a connection.
  const bool needsDatabase = cl.command != Command::kLint || cl.dir.empty();
  if (needsDatabase) startup::Run(kDatabaseSteps);

  int status = 0;
  switch (cl.command) {
    case Command::kExport: status = RunExport(cl); break;
    case Command::kImport: status = RunImport(cl, release); break;
    case Command::kLint: status = RunLint(cl); break;
    case Command::kNone: break;
  }
  std::fflush(g_report);
  base::ExitProcess(status);
}

}  // namespace configdata
