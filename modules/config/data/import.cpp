#include "modules/config/data/import.h"

#include <algorithm>

#include "modules/config/data/merge.h"
#include "modules/config/data/release_tables.h"
#include "modules/config/data/staged_table.h"
#include "modules/config/data/stored_rows.h"
#include "modules/config/data/stored_table.h"
#include "modules/config/data/values.h"
#include "platform/base/format.h"
#include "platform/orm/ddl.h"
#include "platform/orm/field_codec.h"
#include "platform/orm/migration_lock.h"

namespace configdata {
namespace {

std::string Q(std::string_view name) { return orm::QuoteIdent(name); }

const base::Error& ErrInvalid() {
  static const base::Error kind = base::Error::New("the input is not valid");
  return kind;
}
const base::Error& ErrPlanned() {
  static const base::Error kind = base::Error::New("planned only");
  return kind;
}

// An import of one database group: everything in one transaction of the writing session; the
// stored rows are read by a second session, in a snapshot taken once the tables are locked.
class Run {
 public:
  Run(const ImportGroup& group, const ImportOptions& options, Faults& faults, ChangeSink* plan)
      : group_(group), options_(options), plan_(plan) {
    cx_.plan = options.plan;
    cx_.prune = options.prune;
    cx_.partial = options.partial;
    cx_.stop = options.stop;
    cx_.faults = &faults;
  }

  base::Error Body(orm::Tx& tx) {
    if (base::Error e = UseSessionSettings(tx)) return e;
    if (base::Error e = tx.Exec({"SET LOCAL work_mem = '64MB'", "import work memory"})) return e;
    if (!cx_.plan) {
      if (base::Error e = CheckReleaseTables(tx)) return e;
    }
    for (const TableInput& input : group_.tables) {
      Staged& s = staged_.emplace_back();
      s.spec = input.table;
      s.input = input.rows;
      s.deletes = input.deletes;
      if (base::Error e = Prepare(tx, cx_, s)) return e;
    }
    if (!cx_.faults->empty()) return ErrInvalid();
    if (!cx_.plan) {
      if (base::Error e = LockTables(tx)) return e;
    }
    auto now = tx.Rows({"SELECT clock_timestamp()", "time of the import"});
    if (!now.ok()) return now.error();
    cx_.now = now->front()[0].value_or("");
    // The snapshot the inputs are compared with: taken now, after the tables were locked.
    StoredRows stored(group_.reader, {kCompareSettings});
    for (Staged& s : staged_) {
      // Once a fault is known nothing is applied; the inputs are still read to the end, so
      // that every fault is listed.
      const bool apply = !cx_.plan && cx_.faults->empty();
      if (base::Error e = apply ? ApplyTable(tx, stored, s) : MergeTable(tx, cx_, stored, s, false)) return e;
    }
    if (base::Error e = stored.Finish()) return e;
    if (!cx_.faults->empty()) return ErrInvalid();
    if (!cx_.plan) return Record(tx);
    for (Staged& s : staged_) {
      if (base::Error e = Complete(tx, cx_, s)) return e;
      if (s.counts.inserts + s.counts.updates > 0) {
        if (base::Error e = CheckUnique(tx, cx_, s)) return e;
      }
    }
    if (!cx_.faults->empty()) return ErrInvalid();
    for (Staged& s : staged_) {
      if (base::Error e = ReadChanges(tx, s, *plan_)) return e;
    }
    return ErrPlanned();
  }

  bool changes() const {
    return std::any_of(staged_.begin(), staged_.end(), [](const Staged& s) { return s.counts.changed(); });
  }
  void Results(std::vector<TableResult>& out) const {
    for (const Staged& s : staged_) out.push_back({s.spec, s.counts});
  }
  const std::optional<Release>& release() const { return release_; }

 private:
  base::Error LockTables(orm::Tx& tx) {
    std::string list;
    for (const Staged& s : staged_) list += (list.empty() ? "" : ", ") + s.Table();
    if (list.empty()) return {};
    if (base::Error e = tx.Exec({"SET LOCAL lock_timeout = " + std::to_string(options_.tableLockTimeout.count()),
                                 "import lock timeout"})) {
      return e;
    }
    if (base::Error e = tx.Exec({"LOCK TABLE " + list + " IN SHARE ROW EXCLUSIVE MODE", "import table locks"})) {
      return base::Errorf("lock the tables against writers: %w", e);
    }
    return {};
  }

  // The release's number, taken from its sequence the first time a table has changes (a
  // failed apply leaves a gap; numbers are never given twice).
  base::Result<int64_t> Number(orm::Tx& tx) {
    if (number_ > 0) return number_;
    auto rows = tx.Rows({"SELECT nextval(pg_get_serial_sequence($1, 'id'))", "release number"}, {Q(kReleaseTable)});
    if (!rows.ok()) return base::Errorf("take a release number: %w", rows.error());
    number_ = std::strtoll(rows->front()[0].value_or("0").c_str(), nullptr, 10);
    return number_;
  }

  // A table's changes written: its history in the release, then the rows.
  base::Error Write(orm::Tx& tx, Staged& s) {
    if (!s.counts.changed()) return {};
    auto number = Number(tx);
    if (!number.ok()) return number.error();
    if (base::Error e = WriteHistory(tx, s, *number)) return e;
    return Apply(tx, s);
  }

  // Merges, completes and applies one table. When a unique index refuses a row of the direct
  // merge or of the apply, everything of the table is undone and it is merged again with every
  // row staged, so that the checks can list the collisions.
  base::Error ApplyTable(orm::Tx& tx, StoredRows& reader, Staged& s) {
    base::Error err = tx.Savepoint([&](orm::Tx& t) -> base::Error {
      if (base::Error e = MergeTable(t, cx_, reader, s, true)) return e;
      if (!cx_.faults->empty()) return {};
      if (base::Error e = Complete(t, cx_, s)) return e;
      return Write(t, s);
    });
    if (!err.Is(orm::ErrUniqueViolation())) return err;
    if (base::Error e = MergeTable(tx, cx_, reader, s, false)) return e;
    if (!cx_.faults->empty()) return {};
    if (base::Error e = Complete(tx, cx_, s)) return e;
    err = tx.Savepoint([&](orm::Tx& t) { return Write(t, s); });
    if (!err.Is(orm::ErrUniqueViolation())) return err;
    // The staged rows are still there for the checks.
    if (base::Error e = CheckUnique(tx, cx_, s)) return e;
    if (cx_.faults->empty()) {
      Fault f;
      f.table = s.spec->table;
      f.reason = base::Sprintf("%s: %v", s.spec->table, err);
      cx_.faults->Add(std::move(f));
    }
    return {};
  }

  // The release of the changes applied, if any, and its notification (sent at the commit).
  base::Error Record(orm::Tx& tx) {
    if (number_ == 0) return {};
    orm::Json tables = orm::Json::object();
    int64_t inserted = 0, updated = 0, deleted = 0;
    for (const Staged& s : staged_) {
      if (!s.counts.changed()) continue;
      auto state = ReadTableState(tx, *s.spec);
      if (!state.ok()) return state.error();
      tables[s.spec->table] = {{"inserted", s.counts.inserts}, {"updated", s.counts.updates},
                               {"deleted", s.counts.deletes}, {"rows", state->rows}, {"checksum", state->checksum}};
      inserted += static_cast<int64_t>(s.counts.inserts);
      updated += static_cast<int64_t>(s.counts.updates);
      deleted += static_cast<int64_t>(s.counts.deletes);
    }
    const std::string number = std::to_string(number_);
    if (base::Error e = tx.Exec(
            {"INSERT INTO " + Q(kReleaseTable) + " (" + Q("id") + ", " + Q("createTime") + ", " + Q("updateTime") +
                 ", " + Q("author") + ", " + Q("note") + ", " + Q("inserted") + ", " + Q("updated") + ", " +
                 Q("deleted") + ", " + Q("tables") + ") VALUES ($1, $2, $2, $3, $4, $5, $6, $7, $8::jsonb)",
             "record release"},
            {number, cx_.now, options_.release.author, options_.release.note, std::to_string(inserted),
             std::to_string(updated), std::to_string(deleted), tables.dump()})) {
      return base::Errorf("record release %d: %w", number_, e);
    }
    if (base::Error e = tx.Exec({"SELECT pg_notify($1, $2)", "release notification"}, {kReleaseChannel, number})) {
      return e;
    }
    release_ = Release{number_, cx_.now};
    return {};
  }

  const ImportGroup& group_;
  const ImportOptions& options_;
  ChangeSink* plan_;
  ImportContext cx_;
  std::vector<Staged> staged_;
  int64_t number_ = 0;
  std::optional<Release> release_;
};

}  // namespace

ImportResult Import(const std::vector<ImportGroup>& groups, const ImportOptions& options, ChangeSink* plan) {
  ImportResult result;
  auto failed = [&](base::Error failure) {
    result.status = ImportResult::Status::kFailed;
    result.commitUnknown = failure.Is(orm::ErrCommitUnknown());
    // A stop also ends the reading of an input or a statement; what it ended is no fault.
    base::Error stop = options.stop.Error();
    result.failure = stop && !result.commitUnknown ? stop : failure;
    return result;
  };
  if (options.plan && plan == nullptr) return failed(base::Error::New("a plan needs a sink for its change set"));
  if (!options.plan) {
    if (base::Error e = CheckReleaseInfo(options.release)) return failed(e);
  }
  for (const ImportGroup& group : groups) {
    // An apply holds the migration lock, so that another import, or a migration, waits.
    std::unique_ptr<orm::MigrationLock> lock;
    if (!options.plan) {
      orm::MigrationLock::Options wait;
      wait.wait = options.lockWait;
      wait.interrupt = options.stop.flag();
      wait.onWait = options.onLockWait;
      auto taken = orm::MigrationLock::Take(group.db, wait);
      if (!taken.ok()) return failed(taken.error());
      lock = std::move(taken).value();
    }
    Run run(group, options, result.faults, plan);
    base::Error failure = group.db->Transact([&](orm::Tx& tx) -> base::Error {
      // The client library reopens a broken connection at BEGIN: a session without the lock.
      if (lock) {
        if (base::Error e = lock->Check(tx)) return e;
      }
      return run.Body(tx);
    });
    if (lock) {
      failure = lock->Failed(failure);
      lock->Release();
    }
    result.changes = result.changes || run.changes();
    if (failure && !failure.Is(ErrPlanned()) && options.stop.requested()) return failed(failure);
    if (failure.Is(ErrInvalid())) {
      result.status = ImportResult::Status::kInvalid;
      return result;
    }
    if (failure && !failure.Is(ErrPlanned())) return failed(failure);
    if (!failure) {
      ++result.committedGroups;
      if (run.release()) result.releases.push_back(*run.release());
    }
    run.Results(result.tables);
  }
  return result;
}

}  // namespace configdata
