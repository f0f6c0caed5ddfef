#include "tools/config-cdk/tool.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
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
#include "platform/startup/startup.h"
#include "tools/config-cdk/csv_out.h"
#include "tools/config-cdk/options.h"
#include "tools/config-cdk/progress.h"

namespace configcdk {
namespace {

std::shared_ptr<orm::DB> g_db;     // the batches' transactions
std::shared_ptr<orm::DB> g_probe;  // the existence queries, beside them
volatile sig_atomic_t g_stopSignal = 0;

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

template <class... A>
void Say(std::string_view format, const A&... args) {
  std::fputs(("config-cdk: " + base::Sprintf(format, args...) + "\n").c_str(), stderr);
}

// Keeps standard output for the codes: returns a stream on a copy of it, and points the
// process's standard output (where the framework logs) at standard error.
FILE* TakeStandardOutput() {
  std::fflush(stdout);
  const int fd = dup(STDOUT_FILENO);
  FILE* codes = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (codes == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) Fail(2, "cannot set up standard output: %s", std::strerror(errno));
  static char buffer[1 << 16];
  setvbuf(codes, buffer, _IOFBF, sizeof buffer);
  return codes;
}

void OnStopSignal(int signal) { g_stopSignal = signal; }

void CatchStopSignals() {
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

// Where the stored codes go, batch by batch.
class Listing {
 public:
  Listing(FILE* codes, std::unique_ptr<CSVOut> csv)
      : codes_(codes), csv_(std::move(csv)), where_(csv_ ? "in " + csv_->path() : "on standard output") {}

  base::Error Add(const std::vector<std::string>& batch, const std::vector<uint64_t>& ids) {
    if (csv_) {
      if (base::Error err = csv_->Append(batch, ids)) return err;
    } else {
      std::string text;
      text.reserve(batch.size() * 17);
      for (const std::string& code : batch) (text += code) += '\n';
      if (std::fwrite(text.data(), 1, text.size(), codes_) != text.size() || std::fflush(codes_) != 0) {
        return base::Errorf("write the codes to standard output: %s", std::strerror(errno));
      }
    }
    listed_ += static_cast<int64_t>(batch.size());
    return {};
  }
  int64_t listed() const { return listed_; }
  // Where the listed codes are, for messages ("on standard output", "in FILE").
  const std::string& Where() const { return where_; }
  // Puts the file in place when it lists anything, else removes it; without --out there is
  // nothing to do.
  base::Error Finish() {
    base::Error err;
    if (csv_ && listed_ > 0) err = csv_->Finish();
    csv_.reset();  // the process ends without running destructors
    return err;
  }

 private:
  FILE* codes_;
  std::unique_ptr<CSVOut> csv_;
  std::string where_;
  int64_t listed_ = 0;
};

// Standard error's account of a run that stopped early.
void ReportFailure(const service::IssueOutcome& o, int64_t count, const Listing& listing, const base::Error& finish) {
  const base::Error& err = o.error;
  if (err.Is(orm::ErrCommitUnknown())) {
    Say("the connection to the database broke while a batch was being committed: %v", err);
  } else if (err.Is(orm::ErrConnectionLost())) {
    Say("the connection to the database broke: %v", err);
  } else if (err) {
    Say("%v", err);
  }
  if (finish) Say("%v", finish);
  std::string listed = listing.listed() == o.stored
                           ? base::Sprintf("all listed %s", listing.Where())
                           : base::Sprintf("%d of them listed %s", listing.listed(), listing.Where());
  if (finish) listed = "their list is not in place, see above";
  Say("%d of %d codes were stored before the run stopped (%s)", o.stored, count, listed);
  if (o.inDoubt > 0) {
    Say("the %d codes of the batch being committed may or may not be stored and are listed nowhere; "
        "look them up by createTime = '%s'",
        o.inDoubt, orm::FormatSQLTimestamp(o.inDoubtCreatedAt, false));
  } else if (err.Is(orm::ErrConnectionLost())) {
    Say("the batch under way, if any, was not stored");
  }
}

}  // namespace

void Main(int argc, char** argv) {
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
  if (!outPath.empty()) {
    if (base::Error err = CSVOut::CheckTarget(outPath)) Fail(2, "--out: %v", err);
  }

  base::SetCommandLine(argc, argv);
  conf::SetMainSourceFolder(KWIL_MAIN_SOURCE_DIR);
  cli::SayConfigFile("config-cdk");
  FILE* codes = TakeStandardOutput();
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
  std::unique_ptr<CSVOut> csv;
  if (!outPath.empty()) {
    auto created = CSVOut::Create(outPath);
    if (!created.ok()) Fail(1, "--out: %v", created.error());
    csv = std::move(created).value();
  }
  Listing listing(codes, std::move(csv));
  Progress progress(stderr, options.count);
  signal(SIGPIPE, SIG_IGN);  // a closed output is a write error to report, not the end
  CatchStopSignals();

  const auto start = std::chrono::steady_clock::now();
  service::IssueOutcome outcome;
  try {
    outcome = service::IssueCodes(*g_db, *g_probe, options, [&](const auto& batch, const auto& ids) {
      if (base::Error err = listing.Add(batch, ids)) return err;
      progress.Update(listing.listed());
      if (g_stopSignal != 0 && listing.listed() < options.count) return base::Errorf("stopped by signal %d (%s)", g_stopSignal, strsignal(g_stopSignal));
      return base::Error();
    });
  } catch (const std::exception& e) {
    outcome.stored = listing.listed();
    outcome.error = base::Errorf("%s", e.what());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress.Clear();
  const base::Error finish = listing.Finish();

  if (outcome.error || finish) {
    ReportFailure(outcome, options.count, listing, finish);
    base::ExitProcess(1);
  }
  std::string summary =
      base::Sprintf("issued %d %s in %.2fs", outcome.stored, outcome.stored == 1 ? "code" : "codes", seconds);
  if (!outPath.empty()) summary += ", listed in " + outPath;
  if (outcome.refusedBatches > 0) {
    summary += base::Sprintf(" (%d %s refused by the unique index and drawn afresh)", outcome.refusedBatches,
                             outcome.refusedBatches == 1 ? "batch" : "batches");
  }
  Say("%s", summary);
  base::ExitProcess(0);
}

}  // namespace configcdk
