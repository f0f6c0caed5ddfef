/*
 * Follows an issue run from batch to batch and words the report of what became of its codes.
 * Sending, Committing and Stored move stage_ and the counts under mu_, and Finish completes the
 * list. Account describes a run that has returned, from its outcome; AccountAtOnce describes one
 * cut short by a second signal, from the shared state, after giving a short stage the chance to
 * pass through moved_.
 */
#include "tools/config-cdk/issue_run.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>

#include "platform/base/format.h"
#include "platform/orm/db.h"
#include "tools/config-cdk/stop_signals.h"

namespace configcdk {
namespace {

void Say(std::string& out, const std::string& line) { out += "config-cdk: " + line + "\n"; }

std::string SignalName(int signal) { return base::Sprintf("signal %d (%s)", signal, strsignal(signal)); }

// "15000 of 200000 codes were stored before the run stopped (10000 of them listed in FILE)",
// or "all 200000 codes were stored (...)".
std::string StoredLine(int64_t stored, int64_t count, int64_t listed, const std::string& where) {
  std::string line = stored == count ? base::Sprintf("all %d codes were stored", count)
                                     : base::Sprintf("%d of %d codes were stored before the run stopped", stored, count);
  // This comes before the comparison below: with nothing stored, listed is 0 too and would read as
  // "all listed".
  if (stored == 0) return line;
  if (listed == stored) return line + " (all listed " + where + ")";
  if (listed == 0) return line + " (none of them listed)";
  return line + base::Sprintf(" (%d of them listed %s)", listed, where);
}

std::string Rows(const service::BatchKey& key) { return "they are the rows of\n    " + key.Query(); }

}  // namespace

IssueRun::IssueRun(int64_t count, ListOutput& list, Progress& progress, bool codesOnTerminal)
    : count_(count), list_(list), progress_(progress), codesOnTerminal_(codesOnTerminal) {}

void IssueRun::SetStage(Stage stage) {
  {
    std::lock_guard lock(mu_);
    stage_ = stage;
  }
  // Notified after the lock is released, so the woken thread can take it at once.
  moved_.notify_all();
}

bool IssueRun::StopRequested() { return CaughtStopSignal() != 0; }

void IssueRun::Sending(const service::IssuedBatch& batch) {
  // Stage and key change under one lock, so AccountAtOnce cannot pair kSending with the previous
  // batch's key. The key stays valid through committing and listing.
  std::lock_guard lock(mu_);
  stage_ = Stage::kSending;
  underWay_ = batch.key;
}

void IssueRun::Committing(const service::IssuedBatch&) { SetStage(Stage::kCommitting); }

base::Error IssueRun::Stored(const service::IssuedBatch& batch) {
  {
    std::lock_guard lock(mu_);
    stage_ = Stage::kListing;
    // Counted before listing, since the batch is in the database whether or not the list can be
    // written. If the third batch of 5000 fails to list, stored_ is 15000 and listed_ 10000.
    stored_ += batch.key.count;
  }
  base::Error err;
  if (codesOnTerminal_) {
    // err is read right afterwards, so Aside has to run the callback before it returns. mu_ is
    // free during Add, which lets AccountAtOnce look at the state while a write hangs.
    progress_.Aside([&] { err = list_.Add(batch.codes, batch.ids); });
  } else {
    err = list_.Add(batch.codes, batch.ids);
  }
  int64_t listed;
  {
    std::lock_guard lock(mu_);
    if (!err) listed_ += batch.key.count;
    listed = listed_;
    stage_ = Stage::kDrawing;
  }
  moved_.notify_all();
  if (!err) progress_.Update(listed);
  return err;
}

base::Error IssueRun::Finish() {
  SetStage(Stage::kFinishing);
  base::Error err = list_.Finish();
  // Set on failure as well: AccountAtOnce then stays silent, and the error is left for Account to
  // tell through `finish`.
  SetStage(Stage::kDone);
  return err;
}

// Reads the list's own counters without a lock, so call it once the run no longer writes to the
// list.
std::string IssueRun::Account(const service::IssueOutcome& o, const base::Error& finish, int stopSignal) const {
  std::string out;
  const base::Error& err = o.error;
  // Asked first, so an error matching both kinds is told as a broken commit, whose batch may be
  // stored.
  if (err.Is(orm::ErrCommitUnknown())) {
    Say(out, "the connection to the database broke while a batch was being committed: " + err.Message());
  } else if (err.Is(orm::ErrConnectionLost())) {
    Say(out, "the connection to the database broke: " + err.Message());
  } else if (err) {
    Say(out, err.Message());
  }
  if (o.stopped) Say(out, "stopped by " + SignalName(stopSignal) + " before all codes were stored");
  if (finish) Say(out, finish.Message());
  Say(out, StoredLine(o.stored, count_, list_.listed(), list_.Where()));
  if (o.unlisted) {
    Say(out, base::Sprintf("the %d codes of the batch stored last are not listed%s; ", o.unlisted->count,
                           list_.partial() ? " (some of them may have reached standard output before it failed)" : "") +
                 Rows(*o.unlisted));
  }
  // A batch in doubt rules out the plain "not stored" line, and so does an unlisted one, which is
  // known to be stored.
  if (o.inDoubt) {
    Say(out, base::Sprintf("the %d codes of the batch being committed may or may not be stored and are listed "
                           "nowhere; if they are stored, ",
                           o.inDoubt->count) +
                 Rows(*o.inDoubt));
  } else if (err.Is(orm::ErrConnectionLost()) && !o.unlisted) {
    Say(out, "the batch under way, if any, was not stored");
  }
  return out;
}

std::string IssueRun::AccountAtOnce(int signal) {
  // Held to the end except while waiting, so the stage and counts cannot move while the text is
  // put together; the run's thread blocks at its next change of stage.
  std::unique_lock lock(mu_);
  // A batch being written, or the list being put in place, normally takes a moment.
  moved_.wait_for(lock, std::chrono::seconds(1),
                  [&] { return stage_ != Stage::kListing && stage_ != Stage::kFinishing; });
  if (stage_ == Stage::kDone) return "";
  // Only the list's fixed names are read here: the run's thread may be inside the list.
  std::string where = list_.isFile() ? "in " + list_.temp() + " (left under its temporary name)" : "on standard output";
  if (stage_ == Stage::kFinishing) where += ", which was being synced to disk";
  std::string out;
  Say(out, "issue stopped at once by a second " + SignalName(signal));
  // A list that holds only its header line would stay behind for good: nothing comes to finish
  // it. Before the first batch is stored nothing can be in it but that line.
  if (list_.isFile() && stored_ == 0 && stage_ != Stage::kListing && stage_ != Stage::kFinishing) {
    if (unlink(list_.temp().c_str()) == 0) {
      Say(out, "removed " + list_.temp() + ", which listed no code");
    } else {
      Say(out, base::Sprintf("could not remove %s, which lists no code: %s", list_.temp(), strerror(errno)));
    }
  }
  // Uses listed_, guarded by mu_, rather than list_.listed(), which the run's thread may be
  // changing.
  Say(out, StoredLine(stored_, count_, listed_, where));
  switch (stage_) {
    case Stage::kSending:
      Say(out, base::Sprintf("the batch under way (%d codes) was not committed: it is not stored", underWay_.count));
      break;
    case Stage::kCommitting:
      Say(out, base::Sprintf("the %d codes of the batch being committed may or may not be stored and are listed "
                             "nowhere; if they are stored, ",
                             underWay_.count) +
                   Rows(underWay_));
      break;
    case Stage::kListing:
      // stored_ already includes this batch and listed_ does not, so the line above shows the gap
      // and this one says where to find the codes.
      Say(out, base::Sprintf("the %d codes of the batch being listed are stored but may be listed only in part; ",
                             underWay_.count) +
                   Rows(underWay_));
      break;
    // In the remaining stages no batch is under way, so the counts tell it all.
    default:
      break;
  }
  return out;
}

}  // namespace configcdk
