/*
 * Takes the process from its arguments to its exit status. Main answers help before any start-up
 * work, then sets up signals and output, runs the framework's steps and either serves or runs a
 * token command. Serve starts the service and sleeps until the signal callback sets g_stop under
 * g_mu and wakes it, then stops the service. No path returns to the caller.
 */
#include "tools/config-server/tool.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/kwil/kwil.h"
#include "common/kwil/kwilconfig/kwilconfig.h"
#include "common/kwil/kwildb/kwildb.h"
#include "common/kwil/persistence.h"
#include "common/contrib/drivers/pgsql/pgsql.h"
#include "modules/config/api/service.h"
#include "modules/config/data/tables.h"
#include "modules/config/service/startup_list.h"
#include "platform/base/cmdline.h"
#include "platform/base/format.h"
#include "platform/base/process.h"
#include "platform/cli/config_notice.h"
#include "platform/cli/stop_signals.h"
#include "platform/cli/version.h"
#include "platform/config/config.h"
#include "platform/database/database.h"
#include "platform/startup/startup.h"
#include "tools/config-server/command_line.h"
#include "tools/config-server/tokens.h"

namespace configserver {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;

template <class... A>
[[noreturn]] void Fail(int status, std::string_view format, const A&... args) {
  std::fflush(stdout);
  base::ExitProcess(status, "config-server: " + base::Sprintf(format, args...));
}

// The first stop signal asks the server to wind down; the next ends the process at once.
void CatchStopSignals() {
  cli::CatchStopSignals([](int s, int before) {
    // Follows the shell's convention of 128 plus the signal number: SIGINT (2) gives 130, SIGTERM
    // (15) gives 143.
    if (before > 0) base::ExitProcess(128 + s, base::Sprintf("config-server: stopped at once by a second signal (%s)", sigabbrev_np(s)));
    // Setting the flag under the lock keeps the wake-up from falling between Serve's test of
    // g_stop and its sleep.
    std::lock_guard lock(g_mu);
    g_stop = true;
    g_cv.notify_all();
  });
}

// Sends the framework's log lines to standard error; returns standard output for the answer.
FILE* TakeStandardOutput() {
  std::fflush(stdout);
  // The copy has to be made before dup2 points descriptor 1 at standard error, or the original
  // output would be lost. The flush above sends text already buffered to its old destination.
  const int fd = dup(STDOUT_FILENO);
  FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) Fail(2, "cannot set up standard output: %s", std::strerror(errno));
  return out;
}

[[noreturn]] void Serve() {
  auto settings = configapi::ReadServerSettings(kwil::Config->Address, kwil::Config->Name,
                                                [](const std::string& line) { kwil::Logger->Warning({"config-server:", line}); });
  if (!settings.ok()) Fail(2, "%v", settings.error());
  auto node = database::GetNode("default");
  if (!node.ok()) Fail(2, "database group default: %v", node.error());
  auto conninfo = pgsql::LibpqConnString(*node);
  if (!conninfo.ok()) Fail(2, "database group default: %v", conninfo.error());
  static auto tables = configdata::AllTables(std::chrono::system_clock::now());
  if (!tables.ok()) Fail(2, "%v", tables.error());

  configapi::ServiceOptions options;
  options.settings = *settings;
  const database::Node n = *node;
  // Captures its own copy of the node, so the service can call it at any later time. A failed
  // connection is returned to the service and does not end the process here.
  options.database.connect = [n]() -> base::Result<std::shared_ptr<orm::DB>> {
    auto db = kwildb::GetConn(n);
    if (!db.ok()) return db.error();
    (void)(*db)->SetKeepalive(std::chrono::seconds(10), std::chrono::seconds(3), 3);
    return *db;
  };
  options.database.conninfo = *conninfo;
  if (!n.Pass.empty()) options.database.secrets = {n.Pass};
  options.tables = configapi::ServedTables(*tables);
  options.logger = kwil::Logger;
  auto service = configapi::ConfigService::Start(std::move(options));
  if (!service.ok()) Fail(2, "%v", service.error());

  std::unique_lock lock(g_mu);
  // The predicate returns at once if the signal came during start-up, and ignores spurious
  // wake-ups.
  g_cv.wait(lock, [] { return g_stop; });
  lock.unlock();
  kwil::Logger->Info({"config-server: stopping: requests under way may take", base::FormatDuration(settings->shutdownGrace)});
  (*service)->Stop(settings->shutdownGrace);
  kwil::Logger->Info({"config-server: stopped"});
  base::ExitProcess(0);
}

}  // namespace

void Main(int argc, char** argv) {
  // Must precede ReadCommandLine, which would reject --version as an unknown option.
  cli::HandleVersionOption(argc, argv, "config-server");
  auto cl = ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!cl.ok()) Fail(2, "%v\nRun config-server --help for the usage.", cl.error());
  if (cl->command == Command::kHelp) {
    std::fputs(UsageText().c_str(), stdout);
    base::ExitProcess(0);
  }
  CatchStopSignals();  // before start-up starts threads: they inherit the blocked signals
  base::SetCommandLine(argc, argv);
  conf::SetMainSourceFolder(KWIL_MAIN_SOURCE_DIR);
  cli::SayConfigFile("config-server");
  // Has to happen before the start-up steps, so that what they log to standard output already goes
  // to standard error.
  FILE* out = cl->command == Command::kServe ? stdout : TakeStandardOutput();
  startup::Run(service::FrameworkSteps());
  if (cl->command == Command::kServe) Serve();
  // Reached only for token commands, since Serve does not return.
  base::ExitProcess(RunTokenCommand(*cl, out));
}

}  // namespace configserver
