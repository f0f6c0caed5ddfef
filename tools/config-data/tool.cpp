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
#include "platform/startup/startup.h"
#include "modules/config/data/export.h"
#include "modules/config/data/import.h"
#include "tools/config-data/interrupt.h"
#include "modules/config/data/lint.h"
#include "tools/config-data/options.h"
#include "modules/config/data/tables.h"

namespace configdata {
namespace {

FILE* g_report = stdout;
std::vector<TableSpec> g_tables;
std::vector<const TableSpec*> g_selected;
std::vector<GroupTables> g_groups;
Command g_command = Command::kNone;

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
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

// Keeps standard output for the report; the framework's log lines go to standard error.
void TakeStandardOutput() {
  std::fflush(stdout);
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
    auto [it, fresh] = slot.emplace(t->group, g_groups.size());
    if (fresh) {
      auto db = kwil::InitDB(t->group);  // raises the fatal "failed to connect database"
      std::shared_ptr<orm::DB> reader;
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

}  // namespace

void Main(int argc, char** argv) {
  cli::HandleVersionOption(argc, argv, "config-data");
  auto commandLine = ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc), KnownTables());
  if (!commandLine.ok()) Fail(2, "%v\nRun config-data --help for the usage.", commandLine.error());
  const CommandLine& cl = *commandLine;
  if (cl.help) {
    std::fputs(UsageText().c_str(), stdout);
    base::ExitProcess(0);
  }

  CatchInterrupts();  // before start-up starts threads: they inherit the blocked signals
  base::SetCommandLine(argc, argv);
  conf::SetMainSourceFolder(KWIL_MAIN_SOURCE_DIR);
  cli::SayConfigFile("config-data");
  TakeStandardOutput();
  startup::Run(service::FrameworkSteps());
  service::InitSignStageDays();

  auto tables = AllTables(std::chrono::system_clock::now());
  if (!tables.ok()) Fail(2, "%v", tables.error());
  g_tables = std::move(*tables);
  for (const TableSpec& t : g_tables) {
    if (cl.tables.empty() || std::find(cl.tables.begin(), cl.tables.end(), t.table) != cl.tables.end()) {
      g_selected.push_back(&t);
    }
  }
  g_command = cl.command;
  const bool needsDatabase = cl.command != Command::kLint || cl.dir.empty();
  if (needsDatabase) startup::Run(kDatabaseSteps);

  int status = 0;
  switch (cl.command) {
    case Command::kExport:
      if (base::Error err = Export(cl.dir, g_groups, g_report, InterruptStop())) {
        // A cancelled statement is the signal's doing.
        if (base::Error stop = StopError()) Fail(1, "%v; no file was replaced", stop);
        Fail(1, "%v", err);
      }
      break;
    case Command::kImport: {
      ImportOptions options;
      options.dir = cl.dir;
      options.plan = cl.plan;
      options.prune = cl.prune;
      options.stop = InterruptStop();
      ImportResult r = Import(g_groups, options, g_report, stderr);
      if (r.status != ImportResult::Status::kDone) {
        status = 1;
      } else if (cl.plan && cl.exitCode && r.changes) {
        status = 4;
      }
      break;
    }
    case Command::kLint: {
      LintOptions options;
      options.dir = cl.dir;
      options.json = cl.json;
      options.stop = InterruptStop();
      auto errors = Lint(g_selected, g_tables, g_groups, options, g_report, stderr);
      if (!errors.ok()) Fail(1, "%v", errors.error());
      status = *errors ? 1 : 0;
      break;
    }
    case Command::kNone: break;
  }
  std::fflush(g_report);
  base::ExitProcess(status);
}

}  // namespace configdata
