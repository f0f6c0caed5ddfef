#include "tools/config-cdk/tool.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/kwil/kwildb/kwildb.h"
#include "common/kwil/persistence.h"
#include "modules/config/model/reward.h"
#include "modules/config/service/cdk_issue.h"
#include "modules/config/service/startup_list.h"
#include "platform/base/cmdline.h"
#include "platform/base/format.h"
#include "platform/base/process.h"
#include "platform/cli/config_notice.h"
#include "platform/cli/version.h"
#include "platform/config/config.h"
#include "platform/database/database.h"
#include "platform/log/log.h"
#include "platform/startup/startup.h"
#include "tools/config-cdk/issue_run.h"
#include "tools/config-cdk/list_output.h"
#include "tools/config-cdk/options.h"
#include "tools/config-cdk/progress.h"
#include "tools/config-cdk/stop_signals.h"

namespace configcdk {
namespace {

std::shared_ptr<orm::DB> g_db;     // the batches' transactions
std::shared_ptr<orm::DB> g_probe;  // the id sequence and the questions, beside them

void OpenDatabase() {
  const model::CDKConfig table;
  g_db = kwil::getDBbyModel(table);
  // A second connection to the same node (GetNode keeps the node it chose).
  auto node = database::GetNode(table.GroupName());
  if (!node.ok()) base::Fatal(base::Error::Wrap("failed to connect database", node.error()));
  auto probe = kwildb::GetConn(*node);
  if (!probe.ok()) base::Fatal(base::Error::Wrap("failed to connect database", probe.error()));
  g_probe = *probe;
}

// The module's own step, then the database of the table's group (two connections); a
// connection failure is a failed start-up like config-migrate's.
const startup::Step kToolSteps[] = {
    {"service", service::Init},
    {"config-cdk", OpenDatabase},
};

template <class... A>
[[noreturn]] void Fail(int status, std::string_view format, const A&... args) {
  std::fputs(("config-cdk: " + base::Sprintf(format, args...) + "\n").c_str(), stderr);
  base::ExitProcess(status);
}

// Gives every closed standard descriptor /dev/null, so that no file the tool opens takes its
// number (and gets log lines or codes written into it). Returns whether standard output was
// closed.
bool OpenStandardDescriptors() {
  bool stdoutClosed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdoutClosed = true;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      base::ExitProcess(2);  // nothing to say it on
    }
  }
  return stdoutClosed;
}

// Keeps standard output for the codes: returns a descriptor of it and points the process's
// standard output (where the framework logs) at standard error.
int TakeStandardOutput() {
  std::fflush(stdout);
  const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) Fail(2, "cannot set up standard output: %s", std::strerror(errno));
  return fd;
}

// The same terminal: the codes and the progress bar then share its lines.
bool SameTerminal(int a, int b) {
  if (isatty(a) != 1 || isatty(b) != 1) return false;
  char x[256], y[256];
  return ttyname_r(a, x, sizeof x) == 0 && ttyname_r(b, y, sizeof y) == 0 && std::strcmp(x, y) == 0;
}

}  // namespace

void Main(int argc, char** argv) {
  const bool stdoutClosed = OpenStandardDescriptors();
  cli::HandleVersionOption(argc, argv, "config-cdk");
  auto commandLine = ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!commandLine.ok()) Fail(2, "%v\nRun config-cdk --help for the options.", commandLine.error());
  if (commandLine->help) {
    std::fputs(UsageText().c_str(), stdout);
    base::ExitProcess(0);
  }
  service::IssueOptions options = commandLine->issue;
  // Everything but the time, which needs the process time zone of start-up.
  options.validUntil = orm::TimePoint::max();
  if (base::Error err = service::ValidateIssueOptions(options, {})) Fail(2, "bad option: %v", err);
  const std::string& outPath = commandLine->outPath;
  const bool toFile = !outPath.empty() && outPath != "-";
  if (toFile) {
    if (base::Error err = ListOutput::CheckTarget(outPath)) Fail(2, "--out: %v", err);
  } else if (stdoutClosed) {
    Fail(2, "standard output is closed; give --out FILE.csv for the list of codes");
  }

  base::SetCommandLine(argc, argv);
  conf::SetMainSourceFolder(KWIL_MAIN_SOURCE_DIR);
  cli::SayConfigFile("config-cdk");
  const int codesFd = TakeStandardOutput();
  CatchStopSignals();  // before start-up starts any thread
  startup::Run(service::FrameworkSteps());

  auto validUntil = ReadValidUntil(commandLine->validUntil, std::chrono::system_clock::now());
  if (!validUntil.ok()) Fail(2, "bad option: --valid-until: %v", validUntil.error());
  options.validUntil = *validUntil;
  if (base::Error err = service::ValidateIssueOptions(options, std::chrono::system_clock::now())) {
    Fail(2, "bad option: %v", err);
  }
  startup::Run(kToolSteps);

  // From here on, every failure is status 1.
  if (base::Error err = service::CheckCDKTable(*g_db)) Fail(1, "%v", err);
  std::unique_ptr<ListOutput> list;
  if (toFile) {
    auto created = ListOutput::NewFile(outPath);
    if (!created.ok()) Fail(1, "--out: %v", created.error());
    list = std::move(created).value();
  } else {
    list = ListOutput::StandardOutput(codesFd, outPath == "-");
  }
  Progress progress(STDERR_FILENO, options.count);
  logging::SetStdoutGuard([&] { progress.Hide(); }, [&] { progress.Show(); });
  signal(SIGPIPE, SIG_IGN);  // a closed output is a write error to report, not the end
  IssueRun run(options.count, *list, progress, !toFile && SameTerminal(codesFd, STDERR_FILENO));
  OnStopSignals(
      [&](int) { progress.Say("config-cdk: stopping after the batch under way; a second signal stops at once\n"); },
      [&](int signal) {
        const std::string account = run.AccountAtOnce(signal);
        if (account.empty()) return;  // the run is ending anyway, with its own account
        progress.Say(account, std::chrono::seconds(1), true);
        base::ExitProcess(128 + signal);
      });

  const auto start = std::chrono::steady_clock::now();
  service::IssueOutcome outcome = service::IssueCodes(*g_db, *g_probe, options, run);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const base::Error finish = run.Finish();

  if (outcome.error || outcome.stopped || finish) {
    progress.Say(run.Account(outcome, finish, CaughtStopSignal()), std::chrono::hours(24), true);
    base::ExitProcess(outcome.error || finish ? 1 : 128 + CaughtStopSignal());
  }
  std::string summary =
      base::Sprintf("issued %d %s in %.2fs", outcome.stored, outcome.stored == 1 ? "code" : "codes", seconds);
  if (toFile) summary += ", listed in " + outPath;
  if (outcome.replacedCodes > 0) {
    summary += base::Sprintf(" (%d drawn %s stored already and replaced by fresh ones)", outcome.replacedCodes,
                             outcome.replacedCodes == 1 ? "code was" : "codes were");
  }
  progress.Say("config-cdk: " + summary + "\n", std::chrono::hours(24), true);
  base::ExitProcess(0);
}

}  // namespace configcdk
