// Issuing CDK codes: new codes stored in config_gift_cdk, batch by batch, for the operator's
// tool config-cdk.
//
// A run stores `count` codes in batches of at most `batchSize`, each in one transaction: one
// COPY of the rows (the columns the options give, the row ids, the codes; every other column
// takes the table's default). Codes are drawn from the secure random source alone
// (generateSecureCode); when it fails the run stops and stores nothing further. The row ids
// are taken from the id column's sequence for each batch, so a batch's ids are its own: they
// are the batch's exact key (BatchKey), whatever else writes to the table. The next batch is
// drawn (codes and ids) on a helper thread while one is being stored.
//
// The unique index on cdk_code decides whether a code is new: a batch is sent without asking
// first (a drawn code is almost never stored already), and when the index refuses it the run
// asks once which of its codes are stored, replaces those by fresh ones and sends the batch
// again (same ids), up to kMaxBatchAttempts times.
//
// A batch is stored whole or not at all, and reaches IssueListener::Stored only once
// committed. The outcome names by their key the batch whose COMMIT was cut off and a stored
// batch the listener could not list.
//
// The issuing connections wait on the server within bounds: lock_timeout and
// statement_timeout are set on both sessions, which keep the latter (plus a margin) as the
// deadline of every round trip (orm::DB), and their sockets get TCP keepalives, so a lock held
// elsewhere, a stalled server or a frozen network end the run with an error instead of a wait
// without end (a frozen network as a lost connection, orm::ErrConnectionLost).
//
// Memory: two batches at a time (one stored, one drawn), whatever the count.
// Thread-safety: a run uses its two handles from its own thread and one helper thread; runs
// on different handles (or processes) may go at once. The listener is called on the run's
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/config/service/cdk.h"
#include "platform/base/result.h"
#include "platform/orm/db.h"
#include "platform/orm/timestamp.h"

namespace service {

inline constexpr int64_t kMaxIssueCount = 10'000'000;  // codes in one run
inline constexpr int64_t kIssueBatchSize = 20'000;     // codes per transaction, by default
inline constexpr int64_t kMaxIssueBatchSize = 100'000;
inline constexpr int64_t kMaxRemainCount = 2'147'483'647;  // redemptions per code
inline constexpr size_t kMaxRewardIDs = 100;              // IDs in one reward list
inline constexpr size_t kMaxRemarkLength = 512;           // characters, as remark holds
inline constexpr int kMaxBatchAttempts = 10;              // sends of a batch the unique index refuses

// What to issue. Every code of a run gets the same values; a field left empty is not sent,
// so its column takes the table's default.
struct IssueOptions {
  int64_t count = 0;                               // 1 .. kMaxIssueCount
  orm::TimePoint validUntil{};                     // valid_end_time (microseconds kept); must lie ahead
  std::optional<uint32_t> type;                    // type: CDKTypeReward or CDKTypeServerNaming
  std::optional<std::vector<uint32_t>> itemIDs;    // item_reward_ids: 1 .. kMaxRewardIDs IDs, none 0
  std::optional<std::vector<uint32_t>> petIDs;     // elf_reward_ids: likewise
  std::optional<uint32_t> titleID;                 // title_reward_ids (0: none)
  std::optional<uint32_t> bindUserID;              // bind_user_id (0: nobody)
  std::optional<int64_t> remainCount;              // exchange_remain_count: 1 .. kMaxRemainCount
  std::optional<std::string> remark;               // remark: UTF-8, up to kMaxRemarkLength characters
  int64_t batchSize = kIssueBatchSize;             // codes per transaction, 1 .. kMaxIssueBatchSize
  // The bounds of every wait on the server (lock_timeout, statement_timeout of both sessions;
  // the latter, plus a margin, is also the deadline of every round trip).
  std::chrono::milliseconds lockTimeout{10'000};
  std::chrono::milliseconds statementTimeout{120'000};
};

// The first option that is out of bounds, as an error naming it ("count must be between 1
// and 10000000"); no error when all are fine. `now` decides whether validUntil lies ahead.
base::Error ValidateIssueOptions(const IssueOptions& options, orm::TimePoint now);

// Whether `db` holds config_gift_cdk with every column a run may send and a unique index on
// cdk_code alone (without one, two issuers could store the same code). The error names what
// is missing and suggests config-migrate; a failing catalog read is returned as it is.
base::Error CheckCDKTable(orm::DB& db);

// Row ids from first to last, `step` apart (the id sequence's increment, in absolute value).
struct IDRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t step = 1;
};

// The exact key of a batch: the ids of its rows, which were taken from the sequence for this
// batch alone, as ranges of ids that follow one another in the sequence (one range unless
// another writer took ids while the batch took its own). The rows a key selects are the
// batch's codes if it is stored, and nothing if it is not.
struct BatchKey {
  int64_t count = 0;
  std::vector<IDRange> ids;

  // "id BETWEEN 1001 AND 21000", with a step "id BETWEEN 1001 AND 40999 AND (id - 1001) % 2 =
  // 0" (ranges joined by OR, each in parentheses, when more than one).
  std::string Condition() const;
  // "SELECT id, cdk_code FROM config_gift_cdk WHERE <Condition> ORDER BY id;"
  std::string Query() const;
};

// A batch as it is stored: codes in the order drawn, each with its row id (ascending).
struct IssuedBatch {
  std::vector<std::string> codes;
  std::vector<uint64_t> ids;
  BatchKey key;
};

// Follows a run batch by batch; every call comes from the run's thread.
class IssueListener {
 public:
  virtual ~IssueListener() = default;
  // Asked before each batch is sent: true ends the run there (IssueOutcome::stopped).
  virtual bool StopRequested() { return false; }
  // The batch is being sent, inside its transaction: not stored until Committing.
  virtual void Sending(const IssuedBatch&) {}
  // Its COMMIT is about to be sent: from here until Stored (or the end of the run) the batch
  // may be stored.
  virtual void Committing(const IssuedBatch&) {}
  // The batch is committed: list it. An error ends the run; the batch stays stored and is
  // named by IssueOutcome::unlisted.
  virtual base::Error Stored(const IssuedBatch& batch) = 0;
};

struct IssueOutcome {
  int64_t stored = 0;          // codes committed, the unlisted batch's included
  int64_t refusals = 0;        // sends the unique index refused
  int64_t replacedCodes = 0;   // drawn codes that were stored already and were replaced
  bool stopped = false;        // the listener asked to stop before all `count` were stored
  // The batch whose COMMIT was cut off: its codes may or may not be stored; they reached no
  // listener.
  std::optional<BatchKey> inDoubt;
  // The committed batch that Stored refused (its error is `error`): stored, not listed.
  std::optional<BatchKey> unlisted;
  base::Error error;  // why the run ended early; empty when all `count` were stored or it stopped
};

// Runs the issue: the transactions on `db`; the id sequence, and the question which codes are
// stored, on `probe`, a handle on the same database (a second connection lets drawing overlap
// storing; `db` itself will do, then they take turns). Options that fail ValidateIssueOptions
// stop it before any query. The error of the outcome keeps the database's kind
// (orm::ErrConnectionLost, ...) as a cause.
IssueOutcome IssueCodes(orm::DB& db, orm::DB& probe, const IssueOptions& options, IssueListener& listener);

}  // namespace service
