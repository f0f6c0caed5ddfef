// Issuing CDK codes: new codes stored in config_gift_cdk, batch by batch, for the operator's
// tool config-cdk.
//
// A run stores `count` codes in batches of at most `batchSize`. buildUniqueCodes draws each
// batch with Generate16CharSecure, asking the database once which candidates are already
// stored, and, with ids wanted, takes their row ids from the id column's sequence; the batch is
// then stored in one transaction, one COPY of the rows (the columns the options give, and the
// ids; every other column takes the table's default). The next batch is drawn while one is
// being stored. A batch the unique index refuses (another issuer stored one of its codes since
// it was drawn) is drawn afresh, up to kMaxBatchAttempts times. A batch is stored whole or not
// at all, and reaches the sink only once committed: whatever the sink was given is in the
// table.
//
// Memory: two batches at a time (one stored, one drawn), whatever the count.
// Thread-safety: a run uses its two handles from its own thread and one helper thread; runs
// on different handles (or processes) may go at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modules/config/service/cdk.h"
#include "platform/base/result.h"
#include "platform/orm/db.h"
#include "platform/orm/timestamp.h"

namespace service {

inline constexpr int64_t kMaxIssueCount = 10'000'000;  // codes in one run
inline constexpr int64_t kIssueBatchSize = maxBatchGenerateCount;
inline constexpr int64_t kMaxRemainCount = 2'147'483'647;  // redemptions per code
inline constexpr size_t kMaxRewardIDs = 100;              // IDs in one reward list
inline constexpr size_t kMaxRemarkLength = 512;           // characters, as remark holds
inline constexpr int kMaxBatchAttempts = 10;              // of a batch the unique index refuses

// What to issue. Every code of a run gets the same values; a field left empty is not sent,
// so its column takes the table's default.
struct IssueOptions {
  int64_t count = 0;                               // 1 .. kMaxIssueCount
  orm::TimePoint validUntil{};                     // valid_end_time; must lie ahead
  std::optional<uint32_t> type;                    // type: CDKTypeReward or CDKTypeServerNaming
  std::optional<std::vector<uint32_t>> itemIDs;    // item_reward_ids: 1 .. kMaxRewardIDs IDs, none 0
  std::optional<std::vector<uint32_t>> petIDs;     // elf_reward_ids: likewise
  std::optional<uint32_t> titleID;                 // title_reward_ids (0: none)
  std::optional<uint32_t> bindUserID;              // bind_user_id (0: nobody)
  std::optional<int64_t> remainCount;              // exchange_remain_count: 1 .. kMaxRemainCount
  std::optional<std::string> remark;               // remark: UTF-8, up to kMaxRemarkLength characters
  bool withIDs = false;                            // give each stored code's row id to the sink
  int64_t batchSize = kIssueBatchSize;             // codes per transaction, 1 .. kMaxIssueCount
};

// The first option that is out of bounds, as an error naming it ("count must be between 1
// and 10000000"); no error when all are fine. `now` decides whether validUntil lies ahead.
base::Error ValidateIssueOptions(const IssueOptions& options, orm::TimePoint now);

// Whether `db` holds config_gift_cdk with every column a run may send and a unique index on
// cdk_code alone (without one, two issuers could store the same code). The error names what
// is missing and suggests config-migrate; a failing catalog read is returned as it is.
base::Error CheckCDKTable(orm::DB& db);

// Called once per committed batch, in order: its codes in the order drawn and, with withIDs,
// their row ids (else empty). An error stops the run; the batch stays stored.
using IssueSink = std::function<base::Error(const std::vector<std::string>& codes, const std::vector<uint64_t>& ids)>;

struct IssueOutcome {
  int64_t stored = 0;          // codes committed; every batch of them went to the sink
  int64_t refusedBatches = 0;  // batches the unique index refused and that were drawn afresh
  // The batch whose COMMIT was cut off: its codes may or may not be stored; they reached no
  // sink. createdAt is their createTime, to look them up.
  int64_t inDoubt = 0;
  orm::TimePoint inDoubtCreatedAt{};
  base::Error error;  // why the run stopped early; empty when all `count` were stored
};

// Runs the issue: the transactions on `db`, the existence queries on `probe`, a handle on the
// same database (a second connection lets drawing overlap storing; `db` itself will do, then
// they take turns). Options that fail ValidateIssueOptions stop it before any query. The
// error of the outcome keeps the database's kind (orm::ErrConnectionLost, ...) as a cause.
IssueOutcome IssueCodes(orm::DB& db, orm::DB& probe, const IssueOptions& options, const IssueSink& sink);

}  // namespace service
