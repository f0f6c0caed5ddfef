// One run of config-cdk issue: lists each batch the issuer stores, keeps track of the batch
// under way, and gives the account of what is stored at the end, or at once when a second
// stop signal cuts the run short.
//
// Every stored code is either listed or named by its batch's exact key in the account (the
// query that selects its rows): the committed batch that could not be listed, the batch whose
// COMMIT was cut off, and, when the run is cut short, the batch being committed or listed.
//
// Thread-safety: the listener calls and Finish come from the run's thread; AccountAtOnce may
// be called from any other thread while they run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "modules/config/service/cdk_issue.h"
#include "tools/config-cdk/list_output.h"
#include "tools/config-cdk/progress.h"

namespace configcdk {

class IssueRun : public service::IssueListener {
 public:
  // `list` and `progress` outlive the run; `codesOnTerminal`: the list goes to the terminal the
  // progress bar is drawn on, so the bar is cleared while a batch is written.
  IssueRun(int64_t count, ListOutput& list, Progress& progress, bool codesOnTerminal);

  bool StopRequested() override;
  void Sending(const service::IssuedBatch& batch) override;
  void Committing(const service::IssuedBatch& batch) override;
  base::Error Stored(const service::IssuedBatch& batch) override;

  // The end of the run: puts the list in place (ListOutput::Finish) and returns its error.
  // From here on AccountAtOnce gives nothing (the run's own account follows).
  base::Error Finish();

  // The account of a run that ended: why it stopped, how many codes are stored and where they
  // are listed, and the keys of stored batches that are not listed. Lines without a prefix,
  // each ending in a line feed.
  std::string Account(const service::IssueOutcome& outcome, const base::Error& finish, int stopSignal) const;

  // The account when the run is cut short now, by `signal`, whatever the run's thread is
  // doing; empty once Finish has begun to end the run normally. Waits up to a second for a
  // batch being listed to be written. The --out file under its temporary name is removed when
  // it lists no code and none is being written to it (the account says so); a file that lists
  // codes is kept.
  std::string AccountAtOnce(int signal);

 private:
  enum class Stage { kDrawing, kSending, kCommitting, kListing, kFinishing, kDone };
  void SetStage(Stage stage);

  const int64_t count_;
  ListOutput& list_;
  Progress& progress_;
  const bool codesOnTerminal_;

  mutable std::mutex mu_;
  std::condition_variable moved_;  // the stage changed
  Stage stage_ = Stage::kDrawing;
  service::BatchKey underWay_;  // the batch being sent, committed or listed
  int64_t stored_ = 0;          // committed so far
  int64_t listed_ = 0;          // listed whole so far
};

}  // namespace configcdk
