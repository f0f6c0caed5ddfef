#include "modules/config/service/cdk_issue.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <string_view>
#include <unordered_set>

#include "modules/config/service/cdk_type.h"
#include "platform/base/format.h"
#include "platform/base/utf8.h"
#include "platform/orm/catalog.h"
#include "platform/orm/ddl.h"
#include "platform/orm/text_format.h"

namespace service {
namespace {

constexpr const char* kTable = "config_gift_cdk";

// Which of a refused batch's codes are stored. They go in a scalar subquery so that the
// planner does not weigh every one of them: given the whole array it estimates thousands of
// index probes and scans the table instead, which grows with the table; the index scan grows
// only with the batch.
const orm::Query kStoredAmong{
    "SELECT cdk_code FROM config_gift_cdk WHERE cdk_code = ANY((SELECT $1::varchar[])::varchar[])",
    "cdk.stored_among"};
// The id column's sequence and its increment, in absolute value (the distance between the ids
// it gives one after another).
const orm::Query kIDSequence{
    "SELECT s, (SELECT abs(seqincrement) FROM pg_sequence WHERE seqrelid = s::regclass) "
    "FROM pg_get_serial_sequence('config_gift_cdk', 'id') AS s",
    "cdk.id_sequence"};
// A batch's row ids, as ranges of values that follow one another in the sequence ($4 apart).
// Issuers take their ids one at a time under a lock of their own (an advisory lock held to the
// end of the statement), so that the ids of one batch follow one another unless a writer that
// is no issuer takes ids meanwhile. The values are the ones the column's default would have
// taken; unused ones leave gaps, as a rolled-back insert does.
const orm::Query kNextIDs{
    "WITH issuer AS MATERIALIZED (SELECT pg_advisory_xact_lock($3::bigint)), "
    "ids AS MATERIALIZED (SELECT nextval($1::regclass) AS id FROM issuer, generate_series(1, $2::int)) "
    "SELECT min(id), max(id) FROM (SELECT id, id - $4::bigint * row_number() OVER (ORDER BY id) AS run FROM ids) AS r "
    "GROUP BY run ORDER BY 1",
    "cdk.next_ids"};
// The advisory lock issuers take their ids under ("cdkids" in ASCII).
constexpr int64_t kIDLock = 0x63646b696473;
const orm::Query kLockTimeout{"SELECT set_config('lock_timeout', $1, false)", "cdk.lock_timeout"};

// TCP keepalives of the issuing connections: a silent peer is given up after about 25 s.
constexpr std::chrono::seconds kKeepaliveIdle{10};
constexpr std::chrono::seconds kKeepaliveInterval{5};
constexpr int kKeepaliveProbes = 3;

// Every column a run may send.
const char* const kColumns[] = {"id", "cdk_code", "valid_end_time", "createTime", "updateTime",
                                "type", "exchange_remain_count", "item_reward_ids", "elf_reward_ids",
                                "title_reward_ids", "bind_user_id", "remark"};

std::string JSONList(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

// The columns a run sends (id, code, then the rest) and the text of every row after its code:
// valid_end_time, the two time columns (the batch's time), then the options' fixed values.
struct RowLayout {
  orm::CopyInto target;
  std::string validUntil;  // as COPY reads it (UTC, microseconds as the column keeps them)
  std::string fixedTail;   // "\t<field>..." of the optional columns

  explicit RowLayout(const IssueOptions& o) {
    target.table = kTable;
    target.name = "cdk.copy";
    target.columns = {"id", "cdk_code", "valid_end_time", "createTime", "updateTime"};
    validUntil = orm::FormatSQLTimestamp(o.validUntil, true, 6);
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

// The id column's sequence and the distance between the ids it gives.
struct IDSource {
  std::string sequence;
  uint64_t step = 1;
};

// Adds fresh codes from the secure source to `codes` until it holds `n`, none equal to
// another. The source's failure is returned as it is; `codes` may then hold fewer.
base::Error AddFreshCodes(std::vector<std::string>& codes, size_t n) {
  codes.reserve(n);  // the views below stay valid: no reallocation from here on
  std::unordered_set<std::string_view> held(codes.begin(), codes.end(), n);
  while (codes.size() < n) {
    base::Result<std::string> code = generateSecureCode(cdkCodeLength);
    if (!code.ok()) return base::Error::Wrap("the secure random source failed", code.error());
    if (held.contains(*code)) continue;
    codes.push_back(std::move(code).value());
    held.insert(codes.back());
  }
  return {};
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

base::Result<uint64_t> ReadID(const orm::Row& row, size_t column) {
  uint64_t id = 0;
  const std::string* text = row.size() > column && row[column] ? &*row[column] : nullptr;
  if (text == nullptr || std::from_chars(text->data(), text->data() + text->size(), id).ec != std::errc()) {
    return base::Error::New("unreadable row id from the id sequence");
  }
  return id;
}

// `n` row ids from the sequence, ascending, with the key they make.
base::Error TakeIDs(orm::DB& probe, const IDSource& source, int64_t n, IssuedBatch& batch) {
  auto rows = probe.Rows(kNextIDs, {source.sequence, std::to_string(n), std::to_string(kIDLock),
                                    std::to_string(source.step)});
  if (!rows.ok()) return rows.error();
  batch.key.count = n;
  batch.ids.reserve(static_cast<size_t>(n));
  const uint64_t step = source.step;
  for (const orm::Row& row : *rows) {
    auto first = ReadID(row, 0);
    auto last = ReadID(row, 1);
    if (!first.ok()) return first.error();
    if (!last.ok()) return last.error();
    if (*last < *first || (*last - *first) % step != 0 ||
        (*last - *first) / step >= static_cast<uint64_t>(n) - batch.ids.size()) {
      return base::Error::New("the id sequence gave other ids than asked for");
    }
    batch.key.ids.push_back({*first, *last, step});
    for (uint64_t id = *first;; id += step) {
      batch.ids.push_back(id);
      if (id == *last) break;
    }
  }
  if (batch.ids.size() != static_cast<size_t>(n)) {
    return base::Errorf("the id sequence gave %d ids, not %d", batch.ids.size(), n);
  }
  return {};
}

// A batch of `n` fresh codes with their row ids.
base::Result<IssuedBatch> DrawBatch(orm::DB& probe, int64_t n, const IDSource& source) {
  IssuedBatch batch;
  if (base::Error err = AddFreshCodes(batch.codes, static_cast<size_t>(n))) return err;
  if (base::Error err = TakeIDs(probe, source, n, batch)) return err;
  return batch;
}

// Fails when stored rows hold ids the sequence gave the batch: rows written with ids of their
// own left the sequence behind them.
base::Error CheckIDsFree(orm::DB& probe, const IssuedBatch& batch, const IDSource& source) {
  // How many of the batch's ids stored rows hold (the key's condition: numbers only), and the
  // table's largest id.
  auto rows = probe.Rows({"SELECT (SELECT count(*) FROM config_gift_cdk WHERE " + batch.key.Condition() +
                              "), (SELECT max(id) FROM config_gift_cdk)",
                          "cdk.ids_taken"});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return {};
  const orm::Row& row = rows->front();
  const std::string taken = row.size() > 1 && row[0] ? *row[0] : "0";
  if (taken == "0") return {};
  const std::string largest = row[1].value_or("?");
  return base::Errorf("stored rows already hold %s of the ids the sequence %s gave this batch: the sequence is "
                      "behind the table's largest id, %s (rows were written with ids of their own); move it past "
                      "them with SELECT setval(%s, %s) and run again",
                      taken, source.sequence, largest, orm::QuoteLiteral(source.sequence), largest);
}

// Replaces the codes of a refused batch that are stored by now with fresh ones; the others
// keep their order, the fresh ones go last, the ids stay. Returns how many were replaced.
base::Result<int64_t> ReplaceStoredCodes(orm::DB& probe, IssuedBatch& batch, const IDSource& source) {
  auto stored = StoredAmong(probe, batch.codes);
  if (!stored.ok()) return stored.error();
  if (stored->empty()) {
    // No code of the batch is stored: either the refusing row was never committed (send
    // again), or stored rows hold the batch's ids, which sending again cannot change.
    if (base::Error taken = CheckIDsFree(probe, batch, source)) return taken;
    return int64_t{0};
  }
  const size_t n = batch.codes.size();
  std::erase_if(batch.codes, [&](const std::string& code) { return stored->contains(code); });
  const auto replaced = static_cast<int64_t>(n - batch.codes.size());
  if (base::Error err = AddFreshCodes(batch.codes, n)) return err;
  return replaced;
}

// One batch inside its transaction: one COPY.
base::Error SendBatch(orm::Tx& tx, const IssuedBatch& batch, const RowLayout& layout, orm::TimePoint createdAt) {
  const std::string suffix = layout.Suffix(createdAt);
  std::string rows;
  rows.reserve(batch.codes.size() * (cdkCodeLength + 22 + suffix.size()));
  char id[24];
  for (size_t i = 0; i < batch.codes.size(); ++i) {
    const auto end = std::to_chars(id, id + sizeof id, batch.ids[i]).ptr;
    rows.append(id, end) += '\t';
    orm::AppendCopyField(rows, batch.codes[i]);
    rows += suffix;
  }
  return tx.Copy(layout.target, rows);
}

// The id column's sequence.
base::Result<IDSource> IDSequence(orm::DB& db) {
  auto rows = db.Rows(kIDSequence);
  if (!rows.ok()) return rows.error();
  if (rows->empty() || rows->front().size() < 2 || !rows->front()[0]) {
    return base::Errorf("column id of %s takes its values from no sequence; bring the table up to date with "
                        "config-migrate",
                        kTable);
  }
  IDSource source{*rows->front()[0], 1};
  auto step = ReadID(rows->front(), 1);
  if (!step.ok() || *step == 0) return base::Errorf("unreadable increment of the id sequence %s", source.sequence);
  source.step = *step;
  return source;
}

std::string Milliseconds(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }

// The bounds of every wait of a session: server-side time-outs (the statement time-out also
// bounds the handle's round trips), and keepalives on its socket.
base::Error LimitWaits(orm::DB& db, const IssueOptions& o) {
  if (base::Error err = db.Exec(kLockTimeout, {Milliseconds(o.lockTimeout)})) return err;
  if (base::Error err = db.SetStatementTimeout(o.statementTimeout)) return err;
  return db.SetKeepalive(kKeepaliveIdle, kKeepaliveInterval, kKeepaliveProbes);
}

}  // namespace

std::string BatchKey::Condition() const {
  std::string out;
  for (const IDRange& r : ids) {
    if (!out.empty()) out += " OR ";
    if (r.first == r.last) {
      out += base::Sprintf("id = %d", r.first);
    } else if (r.step <= 1) {
      out += base::Sprintf("id BETWEEN %d AND %d", r.first, r.last);
    } else {
      const std::string stepped =
          base::Sprintf("id BETWEEN %d AND %d AND (id - %d) %% %d = 0", r.first, r.last, r.first, r.step);
      out += ids.size() > 1 ? "(" + stepped + ")" : stepped;
    }
  }
  return ids.size() > 1 ? "(" + out + ")" : out;
}

std::string BatchKey::Query() const {
  return base::Sprintf("SELECT id, cdk_code FROM %s WHERE %s ORDER BY id;", kTable, Condition());
}

base::Error ValidateIssueOptions(const IssueOptions& o, orm::TimePoint now) {
  if (o.count < 1 || o.count > kMaxIssueCount) {
    return base::Errorf("count must be between 1 and %d, not %d", kMaxIssueCount, o.count);
  }
  if (o.batchSize < 1 || o.batchSize > kMaxIssueBatchSize) {
    return base::Errorf("batch size must be between 1 and %d, not %d", kMaxIssueBatchSize, o.batchSize);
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
  if (o.lockTimeout.count() < 1 || o.statementTimeout.count() < 1) {
    return base::Error::New("the lock and statement time-outs must be at least 1ms");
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

IssueOutcome IssueCodes(orm::DB& db, orm::DB& probe, const IssueOptions& options, IssueListener& listener) {
  IssueOutcome out;
  if (base::Error err = ValidateIssueOptions(options, std::chrono::system_clock::now())) {
    out.error = err;
    return out;
  }
  for (orm::DB* session : {&db, &probe}) {
    if (base::Error err = LimitWaits(*session, options)) {
      out.error = base::Errorf("bound the waits of the database session: %w", err);
      return out;
    }
    if (&probe == &db) break;
  }
  auto sequence = IDSequence(probe);
  if (!sequence.ok()) {
    out.error = sequence.error();
    return out;
  }
  const RowLayout layout(options);
  // The next batch is drawn on another thread while this one is stored. Only one thread
  // draws at a time: replacing codes waits for the batch drawn ahead. The thread is detached,
  // so that a process ended at once (a second stop signal) leaves no thread to join; every
  // way out of this function waits for a draw under way, which uses `probe`.
  std::future<base::Result<IssuedBatch>> ahead;
  struct WaitForDraw {
    std::future<base::Result<IssuedBatch>>& draw;
    ~WaitForDraw() {
      if (draw.valid()) draw.wait();
    }
  } waitForDraw{ahead};
  auto drawAhead = [&](int64_t n) {
    std::packaged_task<base::Result<IssuedBatch>()> task(
        [&probe, n, source = *sequence] { return DrawBatch(probe, n, source); });
    ahead = task.get_future();
    std::thread(std::move(task)).detach();
  };
  drawAhead(std::min(options.batchSize, options.count));
  while (out.stored < options.count) {
    if (listener.StopRequested()) {
      out.stopped = true;
      return out;
    }
    const int64_t n = std::min(options.batchSize, options.count - out.stored);
    base::Result<IssuedBatch> drawn = ahead.get();
    if (!drawn.ok()) {
      out.error = drawn.error();
      return out;
    }
    IssuedBatch& batch = *drawn;
    if (const int64_t rest = options.count - out.stored - n; rest > 0) drawAhead(std::min(options.batchSize, rest));
    base::Error err;
    for (int attempt = 1;; ++attempt) {
      const orm::TimePoint createdAt = std::chrono::system_clock::now();
      listener.Sending(batch);
      err = db.Transact([&](orm::Tx& tx) {
        base::Error sent = SendBatch(tx, batch, layout, createdAt);
        if (!sent) listener.Committing(batch);
        return sent;
      });
      if (!err.Is(orm::ErrUniqueViolation()) || attempt == kMaxBatchAttempts) break;
      ++out.refusals;
      if (ahead.valid()) ahead.wait();
      auto replaced = ReplaceStoredCodes(probe, batch, *sequence);
      if (!replaced.ok()) {
        err = replaced.error();
        break;
      }
      out.replacedCodes += *replaced;
    }
    if (err.Is(orm::ErrUniqueViolation())) {
      out.error = base::Errorf("a batch of %d codes was refused %d times in a row: %w", n, kMaxBatchAttempts, err);
      return out;
    }
    if (err) {
      if (err.Is(orm::ErrCommitUnknown())) out.inDoubt = batch.key;
      out.error = err;
      return out;
    }
    out.stored += n;
    if (base::Error listErr = listener.Stored(batch)) {
      out.unlisted = batch.key;
      out.error = listErr;
      return out;
    }
  }
  return out;
}

}  // namespace service
