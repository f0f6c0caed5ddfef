#include "modules/config/service/cdk_issue.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <future>

#include "modules/config/service/cdk_type.h"
#include "platform/base/format.h"
#include "platform/base/process.h"
#include "platform/base/utf8.h"
#include "platform/orm/catalog.h"
#include "platform/orm/text_format.h"

namespace service {
namespace {

constexpr const char* kTable = "config_gift_cdk";

// Which candidates are stored already. They go in a scalar subquery so that the planner does
// not weigh every one of them: given the whole array it estimates thousands of index probes
// and scans the table instead, which grows with the table; the index scan grows only with the
// batch.
const orm::Query kStoredAmong{
    "SELECT cdk_code FROM config_gift_cdk WHERE cdk_code = ANY((SELECT $1::varchar[])::varchar[])",
    "cdk.stored_among"};
// Row ids are taken from the id column's sequence while the batch is drawn and sent with the
// rows, so the ids are known without reading the rows back; the sequence's values are the ones
// the column's default would have taken (unused ones leave gaps, as a rolled-back insert does).
const orm::Query kIDSequence{"SELECT pg_get_serial_sequence('config_gift_cdk', 'id')", "cdk.id_sequence"};
const orm::Query kNextIDs{"SELECT nextval($1::regclass) FROM generate_series(1, $2::int)", "cdk.next_ids"};

// Every column a run may send.
const char* const kColumns[] = {"id", "cdk_code", "valid_end_time", "createTime", "updateTime",
                                "type", "exchange_remain_count", "item_reward_ids", "elf_reward_ids",
                                "title_reward_ids", "bind_user_id", "remark"};

std::string JSONList(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

// The columns a run sends (the id first when wanted, then the code) and the text of every row
// after its code: valid_end_time, the two time columns (the batch's time), then the options'
// fixed values.
struct RowLayout {
  orm::CopyInto target;
  std::string validUntil;  // as COPY reads it (UTC)
  std::string fixedTail;   // "\t<field>..." of the optional columns

  explicit RowLayout(const IssueOptions& o) {
    target.table = kTable;
    target.name = "cdk.copy";
    if (o.withIDs) target.columns.push_back("id");
    target.columns.insert(target.columns.end(), {"cdk_code", "valid_end_time", "createTime", "updateTime"});
    validUntil = orm::FormatSQLTimestamp(o.validUntil, true);
    auto add = [&](const char* column, const std::string& value) {
      target.columns.push_back(column);
      fixedTail += '\t';
      orm::AppendCopyField(fixedTail, value);
    };
    if (o.type) add("type", std::to_string(*o.type));
    if (o.remainCount) add("exchange_remain_count", std::to_string(*o.remainCount));
    if (o.itemIDs) add("item_reward_ids", JSONList(*o.itemIDs));
    if (o.petIDs) add("elf_reward_ids", JSONList(*o.petIDs));
    if (o.titleID) add("title_reward_ids", std::to_string(*o.titleID));
    if (o.bindUserID) add("bind_user_id", std::to_string(*o.bindUserID));
    if (o.remark) add("remark", *o.remark);
  }

  // The text after each code of a batch created at `createdAt`, line feed included.
  std::string Suffix(orm::TimePoint createdAt) const {
    const std::string now = orm::FormatSQLTimestamp(createdAt, true);
    return "\t" + validUntil + "\t" + now + "\t" + now + fixedTail + "\n";
  }
};

// Generate16CharSecure as a generator: its one fatal path (no secure source and no UUID
// source either) ends the run like any other failure, after the batches already stored.
base::Result<std::string> SecureCode() {
  try {
    return Generate16CharSecure();
  } catch (const base::FatalError& e) {
    return e.error();
  }
}

base::Result<CodeSet> StoredAmong(orm::DB& db, const std::vector<std::string>& candidates) {
  auto rows = db.Rows(kStoredAmong, {orm::TextArrayLiteral(candidates)});
  if (!rows.ok()) return rows.error();
  CodeSet stored;
  for (const orm::Row& row : *rows) {
    if (!row.empty() && row[0]) stored.insert(*row[0]);
  }
  return stored;
}

// A batch ready to store: its codes and, when ids are wanted, one row id per code.
struct Batch {
  std::vector<std::string> codes;
  std::vector<uint64_t> ids;
};

base::Result<std::vector<uint64_t>> NextIDs(orm::DB& probe, const std::string& sequence, int64_t n) {
  auto rows = probe.Rows(kNextIDs, {sequence, std::to_string(n)});
  if (!rows.ok()) return rows.error();
  std::vector<uint64_t> ids;
  ids.reserve(rows->size());
  for (const orm::Row& row : *rows) {
    uint64_t id = 0;
    const std::string* text = !row.empty() && row[0] ? &*row[0] : nullptr;
    if (text == nullptr || std::from_chars(text->data(), text->data() + text->size(), id).ec != std::errc()) {
      return base::Error::New("unreadable row id from the id sequence");
    }
    ids.push_back(id);
  }
  if (ids.size() != static_cast<size_t>(n)) return base::Errorf("the id sequence gave %d ids, not %d", ids.size(), n);
  return ids;
}

// `n` new codes (candidates from Generate16CharSecure, less those `probe` already holds) and,
// with a `sequence`, their row ids.
base::Result<Batch> DrawBatch(orm::DB& probe, int64_t n, const std::string& sequence) {
  auto codes =
      buildUniqueCodes(n, SecureCode, [&](const std::vector<std::string>& c) { return StoredAmong(probe, c); });
  if (!codes.ok()) return codes.error();
  Batch batch{std::move(codes).value(), {}};
  if (!sequence.empty()) {
    auto ids = NextIDs(probe, sequence, n);
    if (!ids.ok()) return ids.error();
    batch.ids = std::move(ids).value();
  }
  return batch;
}

// One batch inside its transaction: one COPY.
base::Error StoreBatch(orm::Tx& tx, const Batch& batch, const RowLayout& layout, orm::TimePoint createdAt) {
  const std::string suffix = layout.Suffix(createdAt);
  std::string rows;
  rows.reserve(batch.codes.size() * (cdkCodeLength + 21 + suffix.size()));
  for (size_t i = 0; i < batch.codes.size(); ++i) {
    if (!batch.ids.empty()) (rows += std::to_string(batch.ids[i])) += '\t';
    orm::AppendCopyField(rows, batch.codes[i]);
    rows += suffix;
  }
  return tx.Copy(layout.target, rows);
}

// The name of the id column's sequence, for runs that want the ids.
base::Result<std::string> IDSequence(orm::DB& db) {
  auto rows = db.Rows(kIDSequence);
  if (!rows.ok()) return rows.error();
  if (rows->empty() || rows->front().empty() || !rows->front()[0]) {
    return base::Errorf("column id of %s takes its values from no sequence; bring the table up to date with "
                        "config-migrate",
                        kTable);
  }
  return *rows->front()[0];
}

}  // namespace

base::Error ValidateIssueOptions(const IssueOptions& o, orm::TimePoint now) {
  if (o.count < 1 || o.count > kMaxIssueCount) {
    return base::Errorf("count must be between 1 and %d, not %d", kMaxIssueCount, o.count);
  }
  if (o.batchSize < 1 || o.batchSize > kMaxIssueCount) {
    return base::Errorf("batch size must be between 1 and %d, not %d", kMaxIssueCount, o.batchSize);
  }
  if (o.validUntil <= now) {
    return base::Errorf("valid until %s is not in the future", orm::FormatRFC3339(o.validUntil));
  }
  if (o.type && *o.type != CDKTypeReward && *o.type != CDKTypeServerNaming) {
    return base::Errorf("type must be %d (reward) or %d (server naming), not %d", CDKTypeReward,
                        CDKTypeServerNaming, *o.type);
  }
  for (const auto& [what, ids] : {std::pair{"item", &o.itemIDs}, std::pair{"pet", &o.petIDs}}) {
    if (!*ids) continue;
    if ((*ids)->empty() || (*ids)->size() > kMaxRewardIDs) {
      return base::Errorf("%s IDs: between 1 and %d IDs, not %d", what, kMaxRewardIDs, (*ids)->size());
    }
    if (std::find((*ids)->begin(), (*ids)->end(), 0u) != (*ids)->end()) {
      return base::Errorf("%s IDs: 0 is no ID", what);
    }
  }
  if (o.remainCount && (*o.remainCount < 1 || *o.remainCount > kMaxRemainCount)) {
    return base::Errorf("remain count must be between 1 and %d, not %d", kMaxRemainCount, *o.remainCount);
  }
  if (o.remark) {
    size_t chars = 0;
    std::string_view rest = *o.remark;
    while (!rest.empty()) {
      size_t size = 0;
      if (base::DecodeRune(rest, size) == base::kRuneError && size == 1) {
        return base::Errorf("remark is not valid UTF-8 (byte %d)", o.remark->size() - rest.size() + 1);
      }
      rest.remove_prefix(size);
      ++chars;
    }
    if (chars > kMaxRemarkLength) {
      return base::Errorf("remark may hold %d characters, not %d", kMaxRemarkLength, chars);
    }
  }
  return {};
}

base::Error CheckCDKTable(orm::DB& db) {
  auto catalog = orm::ReadCatalog(db);
  if (!catalog.ok()) return base::Errorf("read the database catalog: %w", catalog.error());
  const orm::CatalogTable* table = catalog->FindTable(kTable);
  if (table == nullptr) {
    return base::Errorf("table %s does not exist in this database; create it with config-migrate", kTable);
  }
  std::string missing;
  for (const char* column : kColumns) {
    if (table->Find(column) == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(column);
  }
  if (!missing.empty()) {
    return base::Errorf("table %s lacks column(s) %s; bring it up to date with config-migrate", kTable, missing);
  }
  for (const orm::CatalogIndex* index : catalog->IndexesOf(kTable)) {
    if (index->unique && index->columns.size() == 1 && index->columns[0] == "cdk_code") return {};
  }
  return base::Errorf("table %s has no unique index on cdk_code, so a code could be stored twice; "
                      "bring it up to date with config-migrate", kTable);
}

IssueOutcome IssueCodes(orm::DB& db, orm::DB& probe, const IssueOptions& options, const IssueSink& sink) {
  IssueOutcome out;
  if (base::Error err = ValidateIssueOptions(options, std::chrono::system_clock::now())) {
    out.error = err;
    return out;
  }
  const RowLayout layout(options);
  std::string sequence;
  if (options.withIDs) {
    auto found = IDSequence(probe);
    if (!found.ok()) {
      out.error = found.error();
      return out;
    }
    sequence = std::move(found).value();
  }
  // The next batch is drawn on another thread while this one is stored. Only one thread
  // draws at a time: a redraw waits for the batch drawn ahead.
  std::future<base::Result<Batch>> ahead;
  auto drawAhead = [&](int64_t n) {
    ahead = std::async(std::launch::async, DrawBatch, std::ref(probe), n, std::cref(sequence));
  };
  drawAhead(std::min(options.batchSize, options.count));
  while (out.stored < options.count) {
    const int64_t n = std::min(options.batchSize, options.count - out.stored);
    base::Result<Batch> batch = ahead.get();
    if (const int64_t rest = options.count - out.stored - n; rest > 0 && batch.ok()) {
      drawAhead(std::min(options.batchSize, rest));
    }
    orm::TimePoint createdAt;
    base::Error err;
    for (int attempt = 1; batch.ok(); ++attempt) {
      createdAt = std::chrono::system_clock::now();
      err = db.Transact([&](orm::Tx& tx) { return StoreBatch(tx, *batch, layout, createdAt); });
      if (!err.Is(orm::ErrUniqueViolation()) || attempt == kMaxBatchAttempts) break;
      ++out.refusedBatches;
      if (ahead.valid()) ahead.wait();
      batch = DrawBatch(probe, n, sequence);
    }
    if (!batch.ok()) err = batch.error();
    if (err.Is(orm::ErrUniqueViolation())) {
      out.error = base::Errorf("a batch of %d codes was refused %d times in a row: %w", n, kMaxBatchAttempts, err);
      return out;
    }
    if (err) {
      if (err.Is(orm::ErrCommitUnknown())) {
        out.inDoubt = n;
        out.inDoubtCreatedAt = createdAt;
      }
      out.error = err;
      return out;
    }
    out.stored += n;
    if (base::Error sinkErr = sink(batch->codes, batch->ids)) {
      out.error = sinkErr;
      return out;
    }
  }
  return out;
}

}  // namespace service
