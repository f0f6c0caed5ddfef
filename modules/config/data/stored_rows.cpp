/*
 * A thread of its own streams query results in batches through a bounded queue to the importing
 * thread, one query after another in a single transaction. Open queues a request, Read fills
 * batches from the server's COPY output and Push hands them over; Peek takes the next batch once
 * the current one is used up and gives the emptied one back for refilling. One mutex guards the
 * queues and flags, and one condition variable serves both sides, so each wait rechecks its own
 * condition. A batch marked last separates one query's rows from the next.
 */
#include "modules/config/data/stored_rows.h"

#include "modules/config/data/text_forms.h"

namespace configdata {
namespace {

// Push blocks once 4 batches of 2000 rows wait, so about 8000 rows are queued at most, beside the
// batch being filled and the one being read.
constexpr size_t kBatchRows = 2000;
constexpr size_t kQueuedBatches = 4;

const base::Error& ErrClosed() {
  static const base::Error kind = base::Error::New("rows no longer wanted");
  return kind;
}

}  // namespace

StoredRows::StoredRows(std::shared_ptr<orm::DB> db, std::vector<std::string> settings)
    : db_(std::move(db)), settings_(std::move(settings)) {
  // Started in the constructor's body, when the members that Read uses are already initialised.
  thread_ = std::thread([this] { Read(); });
}

StoredRows::~StoredRows() { (void)Finish(); }

void StoredRows::Read() {
  base::Error err = db_->Transact([&](orm::Tx& tx) -> base::Error {
    if (base::Error e = tx.Exec({"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", "import snapshot"})) {
      return e;
    }
    for (const std::string& sql : settings_) {
      if (base::Error e = tx.Exec({sql, "import snapshot settings"})) return e;
    }
    while (true) {
      orm::Query query;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return finishing_ || !requests_.empty(); });
        // A request still queued is served before finishing_ is honoured; the transaction ends
        // only once the queue is empty.
        if (requests_.empty()) return {};
        query = std::move(requests_.front());
        requests_.pop_front();
        closing_ = false;
      }
      Batch batch = Fresh();
      base::Error e = tx.CopyOut(query, [&](const std::string& line) -> base::Error {
        // A refilled batch starts with count 0 but keeps its old rows, so a new row is added only
        // when count has caught up with the vector's size.
        if (batch.count == batch.rows.size()) batch.rows.emplace_back();
        SplitCopyRow(line, batch.rows[batch.count++]);
        if (batch.count < kBatchRows) return {};
        if (!Push(std::move(batch), false)) return ErrClosed();
        batch = Fresh();
        return {};
      });
      // The last batch is sent even when it is empty or the query failed, because the importing
      // thread reads on until it sees one. A table of 4000 rows gives two full batches and then an
      // empty last one.
      batch.last = true;
      // ErrClosed only serves to leave CopyOut early after a close; it is not a failure, so the
      // loop goes on to the next request.
      if (e && !e.Is(ErrClosed())) batch.error = e;
      Push(std::move(batch), true);
      if (e && !e.Is(ErrClosed())) return e;
    }
  });
  std::lock_guard lock(mu_);
  // Set on success and failure alike, so that a wait for batches cannot outlast the thread that
  // would send them.
  ended_ = true;
  failure_ = err;
  cv_.notify_all();
}

StoredRows::Batch StoredRows::Fresh() {
  std::lock_guard lock(mu_);
  if (spare_.empty()) return Batch();
  Batch batch = std::move(spare_.back());
  spare_.pop_back();
  return batch;
}

void StoredRows::Spare(Batch&& batch) {
  batch.count = 0;
  batch.last = false;
  batch.error = {};
  // Called with mu_ held. Enough for the queue, the batch being read and the one being filled.
  if (spare_.size() < kQueuedBatches + 2) spare_.push_back(std::move(batch));
}

bool StoredRows::Push(Batch batch, bool force) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return force || closing_ || ready_.size() < kQueuedBatches; });
  if (closing_ && !force) return false;
  ready_.push_back(std::move(batch));
  cv_.notify_all();
  return true;
}

void StoredRows::Open(const orm::Query& select) {
  Close();
  std::lock_guard lock(mu_);
  requests_.push_back(select);
  current_ = Batch();
  at_ = 0;
  open_ = true;
  cv_.notify_all();
}

// A loop, since a batch may arrive empty. The row returned lives in current_, so the pointer holds
// only until a later Peek moves to the next batch, or until Open or Close.
base::Result<const orm::Row*> StoredRows::Peek() {
  while (at_ >= current_.count) {
    if (current_.last) {
      if (current_.error) return current_.error;
      return nullptr;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) return failure_ ? failure_ : base::Error::New("the reading session ended early");
    Spare(std::move(current_));
    current_ = std::move(ready_.front());
    ready_.pop_front();
    at_ = 0;
    cv_.notify_all();
  }
  return &current_.rows[at_];
}

void StoredRows::Close() {
  if (!open_) return;
  open_ = false;
  std::unique_lock lock(mu_);
  closing_ = true;
  cv_.notify_all();
  // Up to the query's last batch, which the thread always sends.
  while (!current_.last) {
    cv_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) break;
    current_ = std::move(ready_.front());
    ready_.pop_front();
  }
  current_ = Batch();
  // With no rows and last set, Peek returns nullptr after a close instead of waiting for a batch.
  current_.last = true;
  at_ = 0;
}

// May be called again, as the destructor does: after the join the thread is no longer joinable and
// the stored result is returned.
base::Error StoredRows::Finish() {
  if (!thread_.joinable()) return failure_;
  Close();
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
    cv_.notify_all();
  }
  thread_.join();
  return failure_;
}

}  // namespace configdata
