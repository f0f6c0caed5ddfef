#include "modules/config/data/import.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/base/format.h"
#include "platform/orm/ddl.h"
#include "platform/orm/migration_lock.h"
#include "modules/config/data/problems.h"
#include "modules/config/data/row_file.h"
#include "modules/config/data/stored_rows.h"
#include "modules/config/data/stored_table.h"
#include "modules/config/data/text_forms.h"
#include "modules/config/data/values.h"

namespace configdata {
namespace {

// The staging table's own columns beside the table's: where a row came from, which members it
// gave (bit i: column i), what the import does with it, and which columns it changes.
constexpr const char* kRowColumn = "config_data_row";
constexpr const char* kLineColumn = "config_data_line";
constexpr const char* kPresentColumn = "config_data_present";
constexpr const char* kOpColumn = "config_data_op";
constexpr const char* kChangedColumn = "config_data_changed";
// What the import does with a staged row.
constexpr char kInsert = 'i', kUpdate = 'u', kDelete = 'd', kKeep = 'k';

constexpr size_t kChunkBytes = size_t{1} << 20;
constexpr int kRowsPerFault = 10;  // the most rows one fault found in the database lists

std::string Q(std::string_view name) { return orm::QuoteIdent(name); }

const base::Error& ErrInvalid() {
  static const base::Error kind = base::Error::New("the files are not valid");
  return kind;
}
// A merge found the file's rows out of id order.
const base::Error& ErrDisordered() {
  static const base::Error kind = base::Error::New("rows out of id order");
  return kind;
}
const base::Error& ErrPlanned() {
  static const base::Error kind = base::Error::New("planned only");
  return kind;
}

// Staged rows waiting in a temporary file of the client while the stored rows are read, sent
// to the staging table once the file has been merged (the session cannot copy in two ways at
// once). The file is removed when closed.
class Spill {
 public:
  Spill() : file_(std::tmpfile()) {}
  ~Spill() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  base::Error Write(const std::string& rows) {
    if (file_ == nullptr) return base::Errorf("cannot make a temporary file: %s", std::strerror(errno));
    if (std::fwrite(rows.data(), 1, rows.size(), file_) != rows.size()) {
      return base::Errorf("write a temporary file: %s", std::strerror(errno));
    }
    return {};
  }
  // Sends everything written to `target`, then empties the file.
  base::Error SendTo(orm::Tx& tx, const orm::CopyInto& target) {
    if (file_ == nullptr) return base::Errorf("cannot make a temporary file: %s", std::strerror(errno));
    if (std::fflush(file_) != 0) return base::Errorf("write a temporary file: %s", std::strerror(errno));
    if (std::ftell(file_) == 0) return {};
    std::rewind(file_);
    base::Error err = tx.CopyStream(target, [&](const orm::CopySend& send) -> base::Error {
      std::string chunk;
      char block[1 << 16];
      while (size_t got = std::fread(block, 1, sizeof block, file_)) {
        chunk.append(block, got);
        if (chunk.size() < kChunkBytes) continue;
        // Rows go whole: up to the last line feed.
        const size_t end = chunk.rfind('\n');
        if (end == std::string::npos) continue;
        if (base::Error e = send(std::string_view(chunk).substr(0, end + 1))) return e;
        chunk.erase(0, end + 1);
      }
      if (std::ferror(file_)) return base::Errorf("read a temporary file: %s", std::strerror(errno));
      return send(chunk);
    });
    if (err) return err;
    return Clear();
  }
  base::Error Clear() {
    if (file_ == nullptr) return {};
    std::rewind(file_);
    if (ftruncate(fileno(file_), 0) != 0) return base::Errorf("empty a temporary file: %s", std::strerror(errno));
    return {};
  }

 private:
  FILE* file_;
};

// One table on its way in.
struct Staged {
  const TableSpec* spec = nullptr;
  std::string path;                 // its file
  std::string stage;                // pg_temp."import_TABLE"
  std::vector<std::string> stored;  // the table's columns in the database
  std::vector<size_t> absent;       // per column: rows that leave the member out
  size_t rows = 0;
  size_t inserts = 0, updates = 0, deletes = 0, kept = 0, unchanged = 0;

  std::string Table() const { return Q(spec->table); }
  std::string Col(size_t i, const char* alias) const { return std::string(alias) + "." + Q(spec->columns[i].column); }
  std::string Id(const char* alias) const { return std::string(alias) + "." + Q("id"); }
  std::string Op(const char* alias) const { return std::string(alias) + "." + Q(kOpColumn); }
  static uint64_t Bit(size_t i) { return uint64_t{1} << i; }
  std::string Present(size_t i) const {
    return base::Sprintf("(s.%s & %d) <> 0", Q(kPresentColumn), static_cast<int64_t>(Bit(i)));
  }
};

// An import of one database group: everything in one transaction of the writing session; the
// stored rows are read by a second session, in a snapshot taken once the tables are locked.
class Run {
 public:
  Run(const GroupTables& group, const ImportOptions& options, Problems& problems, FILE* out)
      : group_(group), options_(options), problems_(problems), out_(out) {}

  base::Error Body(orm::Tx& tx) {
    if (base::Error e = UseSessionSettings(tx)) return e;
    if (base::Error e = tx.Exec({"SET LOCAL work_mem = '64MB'", "import work memory"})) return e;
    for (const TableSpec* spec : group_.tables) {
      staged_.emplace_back();
      if (base::Error e = Prepare(tx, *spec, staged_.back())) return e;
    }
    if (!problems_.empty()) return ErrInvalid();
    if (!options_.plan) {
      if (base::Error e = LockTables(tx)) return e;
    }
    auto now = tx.Rows({"SELECT clock_timestamp()", "time of the import"});
    if (!now.ok()) return now.error();
    now_ = now->front()[0].value_or("");
    // The snapshot the files are compared with: taken now, after the tables were locked.
    StoredRows stored(group_.reader, {kCompareSettings});
    for (Staged& s : staged_) {
      // Once a fault is known nothing is applied; the files are still read to the end, so
      // that every fault is listed.
      const bool apply = !options_.plan && problems_.empty();
      if (base::Error e = apply ? ApplyTable(tx, stored, s) : MergeTable(tx, stored, s, false)) return e;
    }
    if (base::Error e = stored.Finish()) return e;
    if (!problems_.empty()) return ErrInvalid();
    if (!options_.plan) return {};
    for (Staged& s : staged_) {
      if (base::Error e = Complete(tx, s)) return e;
      if (s.inserts + s.updates > 0) {
        if (base::Error e = CheckUnique(tx, s)) return e;
      }
    }
    if (!problems_.empty()) return ErrInvalid();
    for (Staged& s : staged_) {
      if (base::Error e = PrintPlan(tx, s)) return e;
    }
    return ErrPlanned();
  }

  bool changes() const {
    return std::any_of(staged_.begin(), staged_.end(),
                       [](const Staged& s) { return s.inserts + s.updates + s.deletes > 0; });
  }
  std::vector<std::string> Summaries() const {
    std::vector<std::string> out;
    for (const Staged& s : staged_) out.push_back(Summary(s));
    return out;
  }

 private:
  std::string Summary(const Staged& s) const {
    std::string line = options_.plan
                           ? base::Sprintf("%s: %d to insert, %d to update, %d to delete, %d unchanged", s.spec->table,
                                           s.inserts, s.updates, s.deletes, s.unchanged)
                           : base::Sprintf("%s: %d inserted, %d updated, %d deleted, %d unchanged", s.spec->table,
                                           s.inserts, s.updates, s.deletes, s.unchanged);
    if (s.kept > 0) line += base::Sprintf(", %d only in the database (kept; --prune deletes them)", s.kept);
    return line;
  }

  // The table is there with the record's columns; its staging table is made.
  base::Error Prepare(orm::Tx& tx, const TableSpec& spec, Staged& s) {
    s.spec = &spec;
    s.path = options_.dir + "/" + spec.FileName();
    s.stage = "pg_temp." + Q("import_" + spec.table);
    s.absent.assign(spec.columns.size(), 0);
    auto stored = StoredColumns(tx, spec);
    if (!stored.ok()) {
      problems_.Add(stored.error().Message());
      return {};
    }
    if (base::Error err = CheckUniqueIndexes(tx, spec)) {
      problems_.Add(err.Message());
      return {};
    }
    s.stored = std::move(*stored);
    std::string alter;
    for (const std::string& c : s.stored) alter += "ALTER COLUMN " + Q(c) + " DROP NOT NULL, ";
    alter += "ADD COLUMN " + Q(kRowColumn) + " integer, ADD COLUMN " + Q(kLineColumn) + " integer, ADD COLUMN " +
             Q(kPresentColumn) + " bigint, ADD COLUMN " + Q(kOpColumn) + " \"char\", ADD COLUMN " +
             Q(kChangedColumn) + " bigint";
    const std::string name = "import " + spec.table;
    if (base::Error e = tx.Exec({"CREATE TEMP TABLE " + s.stage + " (LIKE " + s.Table() +
                                     " INCLUDING DEFAULTS) ON COMMIT DROP",
                                 name})) {
      return e;
    }
    return tx.Exec({"ALTER TABLE " + s.stage + " " + alter, name});
  }

  base::Error LockTables(orm::Tx& tx) {
    std::string list;
    for (const Staged& s : staged_) list += (list.empty() ? "" : ", ") + s.Table();
    if (base::Error e = tx.Exec({"SET LOCAL lock_timeout = " + std::to_string(options_.tableLockTimeout.count()),
                                 "import lock timeout"})) {
      return e;
    }
    if (base::Error e = tx.Exec({"LOCK TABLE " + list + " IN SHARE ROW EXCLUSIVE MODE", "import table locks"})) {
      return base::Errorf("lock the tables against writers: %w", e);
    }
    return {};
  }

  // Steps 1 and 5 of import.h for one table: the file's rows checked and compared by id with
  // the stored ones (both in id order). Changed, pruned and kept rows go to the staging table;
  // new rows too, or, in a direct merge, straight into the table when they give every member.
  class Merge {
   public:
    Merge(Run& run, StoredRows& stored, Staged& s)
        : run_(run), s_(s), spec_(*s.spec), codec_(spec_), cursor_(stored) {
      copy_.resize(spec_.columns.size());
      compare_.resize(spec_.columns.size());
      all_ = (uint64_t{1} << spec_.columns.size()) - 1;
    }

    void Open() { cursor_.Open({Query(), "import read " + spec_.table}); }
    void Close() { cursor_.Close(); }
    Spill& spill() { return spill_; }
    bool disordered() const { return disordered_; }
    // The index of the first row found out of id order.
    size_t disorderedAt() const { return disorderedAt_; }
    // New rows that give every member go to `send` (a COPY into the table) from now on.
    void SendNewRowsTo(const orm::CopySend* send) { direct_ = send; }

    // Starts over: nothing merged, nothing staged.
    base::Error Reset() {
      s_.inserts = s_.updates = s_.deletes = s_.kept = s_.unchanged = 0;
      s_.absent.assign(spec_.columns.size(), 0);
      last_.reset();
      merging_ = true;
      disordered_ = false;
      disorderedAt_ = 0;
      failure_ = {};
      direct_ = nullptr;
      rows_.clear();
      staged_.clear();
      return spill_.Clear();
    }

    // A row of the file: checked, then, while the rows come in id order and no fault is
    // known, merged. `ordered`: the caller hands them in id order. Two rows with one id next
    // to each other are a fault whatever else is wrong; rows out of id order end the merge
    // (disordered()), and the caller goes over the rows again in id order.
    void OnRow(FileRow& row, bool counted, bool ordered) {
      if (counted) ++s_.rows;
      // Merged when in order and no fault is known; otherwise only checked.
      bool merge = row.id.has_value() && row.object && run_.problems_.empty() && !failure_ && merging_;
      const int64_t id = row.id.value_or(0);
      if (row.id && !disordered_) {
        if (last_ && id == last_->id) {
          run_.problems_.Add(base::Sprintf("%s: %s, %s: id: %d is in more than one row", s_.path,
                                           Named(last_->index, id, last_->line), Named(row.index, id, row.line), id));
          merge = false;
        } else if (last_ && id < last_->id && !ordered) {
          disordered_ = true;
          disorderedAt_ = row.index;
          merging_ = false;
          merge = false;
        }
        if (!disordered_) last_ = Last{id, row.index, row.line};
      }
      // The stored row of the same id, if any: only then is the row compared, and only a row
      // that is not is converted for the table straight away.
      const orm::Row* stored = nullptr;
      if (merge) {
        auto r = StoredUpTo(id);
        if (!r.ok()) {
          failure_ = r.error();
          return;
        }
        stored = *r;
      }
      const bool good = Check(row, stored != nullptr ? Form::kCompare : Form::kCopy);
      if (!good || !merge || !run_.problems_.empty()) return;
      failure_ = MergeRow(row, id, stored);
    }

    // After the last row: the stored rows past the file's last id, and what waits sent.
    base::Error Finish() {
      if (failure_ || !merging_ || !run_.problems_.empty()) return failure_;
      while (true) {
        auto r = cursor_.Peek();
        if (!r.ok()) return r.error();
        if (*r == nullptr) break;
        if (base::Error e = StoredOnly(**r)) return e;
      }
      if (base::Error e = SendDirect(true)) return e;
      return spill_.Write(staged_);
    }

   private:
    // The last row merged, named only when a message needs it.
    struct Last {
      int64_t id;
      size_t index, line;
    };

    static std::string Named(size_t index, int64_t id, size_t line) {
      return base::Sprintf("row %d (id %d, line %d)", index, id, line);
    }

    std::string Query() const {
      std::string select, order;
      for (const ColumnSpec& c : spec_.columns) select += (select.empty() ? "" : ", ") + SelectExpression(c);
      for (const std::string& k : spec_.schema.primaryKey) order += (order.empty() ? "" : ", ") + Q(k);
      return "SELECT " + select + " FROM " + Q(spec_.table) + " ORDER BY " + order;
    }

    enum class Form { kCopy, kCompare };

    // The row's values, each checked and converted to `form`; false after a fault (listed).
    bool Check(FileRow& row, Form form) {
      bool good = row.problems.empty();
      auto where = [&] { return base::Sprintf("%s:%d: %s: ", s_.path, row.line, row.Name()); };
      for (const std::string& p : row.problems) run_.problems_.Add(where() + p);
      present_ = 0;
      if (!row.object) return false;
      for (size_t i = 0; i < spec_.columns.size(); ++i) {
        const ColumnSpec& c = spec_.columns[i];
        copy_[i].clear();
        compare_[i].clear();
        if (!row.values[i]) {
          if (c.required) {
            run_.problems_.Add(where() + c.member + ": missing; every row must give it");
            good = false;
          }
          continue;
        }
        base::Error err = form == Form::kCopy ? codec_.Convert(c, *row.values[i], &copy_[i], nullptr)
                                               : codec_.Convert(c, *row.values[i], nullptr, &compare_[i]);
        if (err) {
          run_.problems_.Add(where() + c.member + ": " + err.Message());
          good = false;
          continue;
        }
        present_ |= Staged::Bit(i);
      }
      return good;
    }

    int64_t StoredId(const orm::Row& r) const {
      return std::strtoll(r[spec_.idColumn].value_or("0").c_str(), nullptr, 10);
    }

    // Passes the stored rows before `id` (only in the database); the stored row with `id`, or
    // nullptr.
    base::Result<const orm::Row*> StoredUpTo(int64_t id) {
      while (true) {
        auto r = cursor_.Peek();
        if (!r.ok()) return r.error();
        if (*r == nullptr || StoredId(**r) > id) return nullptr;
        if (StoredId(**r) == id) return *r;
        if (base::Error e = StoredOnly(**r)) return e;
      }
    }

    base::Error MergeRow(const FileRow& row, int64_t id, const orm::Row* stored) {
      if (stored == nullptr) {
        ++s_.inserts;
        return Stage(row, kInsert, 0);
      }
      uint64_t changed = 0;
      for (size_t i = 0; i < spec_.columns.size(); ++i) {
        if ((present_ & Staged::Bit(i)) == 0) continue;
        text_.clear();
        if ((*stored)[i]) {
          codec_.AppendCompareForm(spec_.columns[i], *(*stored)[i], text_);
        } else {
          text_ = "null";
        }
        if (text_ != compare_[i]) changed |= Staged::Bit(i);
      }
      cursor_.Pop();
      if (base::Error e = SkipStoredTwins(id)) return e;
      if (changed == 0) {
        ++s_.unchanged;
        return {};
      }
      ++s_.updates;
      // The values were checked already; now their COPY fields.
      for (size_t i = 0; i < spec_.columns.size(); ++i) {
        copy_[i].clear();
        if ((present_ & Staged::Bit(i)) != 0) (void)codec_.Convert(spec_.columns[i], *row.values[i], &copy_[i]);
      }
      return Stage(row, kUpdate, changed);
    }

    // More stored rows with the id just taken (a key wider than id allows them) cannot be
    // told apart by id.
    base::Error SkipStoredTwins(int64_t id) {
      bool twins = false;
      while (true) {
        auto r = cursor_.Peek();
        if (!r.ok()) return r.error();
        if (*r == nullptr || StoredId(**r) != id) break;
        twins = true;
        cursor_.Pop();
      }
      if (twins) {
        run_.problems_.Add(base::Sprintf("%s: the database holds several rows with id %d; rows are compared by id, "
                                         "so the table cannot be imported until they are told apart",
                                         spec_.table, id));
      }
      return {};
    }

    base::Error StoredOnly(const orm::Row& r) {
      const int64_t id = StoredId(r);
      cursor_.Pop();
      if (base::Error e = SkipStoredTwins(id)) return e;
      const char op = run_.options_.prune ? kDelete : kKeep;
      ++(run_.options_.prune ? s_.deletes : s_.kept);
      for (size_t i = 0; i < spec_.columns.size(); ++i) {
        if (i > 0) staged_.push_back('\t');
        staged_ += i == spec_.idColumn ? std::to_string(id) : "\\N";
      }
      staged_ += base::Sprintf("\t\\N\t\\N\t0\t%c\t0\n", op);
      return Spilled();
    }

    base::Error Stage(const FileRow& row, char op, uint64_t changed) {
      if (op == kInsert && direct_ != nullptr && present_ == all_) {
        for (size_t i = 0; i < spec_.columns.size(); ++i) {
          if (i > 0) rows_.push_back('\t');
          rows_ += copy_[i];
        }
        rows_.push_back('\n');
        return SendDirect(false);
      }
      for (size_t i = 0; i < spec_.columns.size(); ++i) {
        if (i > 0) staged_.push_back('\t');
        if ((present_ & Staged::Bit(i)) == 0) {
          ++s_.absent[i];
          staged_ += "\\N";
        } else {
          staged_ += copy_[i];
        }
      }
      staged_ += base::Sprintf("\t%d\t%d\t%d\t%c\t%d\n", row.index, row.line, static_cast<int64_t>(present_), op,
                               static_cast<int64_t>(changed));
      return Spilled();
    }

    base::Error SendDirect(bool all) {
      if (rows_.empty() || (!all && rows_.size() < kChunkBytes)) return {};
      base::Error err = (*direct_)(rows_);
      rows_.clear();
      return err;
    }
    base::Error Spilled() {
      if (staged_.size() < kChunkBytes) return {};
      base::Error err = spill_.Write(staged_);
      staged_.clear();
      return err;
    }

    Run& run_;
    Staged& s_;
    const TableSpec& spec_;
    Codec codec_;
    StoredRows& cursor_;
    Spill spill_;
    const orm::CopySend* direct_ = nullptr;
    std::string rows_;    // new rows for the table, waiting to be sent
    std::string staged_;  // rows for the staging table, waiting to be spilled
    std::vector<std::string> copy_, compare_;
    std::string text_;
    uint64_t present_ = 0, all_ = 0;
    std::optional<Last> last_;
    bool merging_ = true;
    bool disordered_ = false;
    size_t disorderedAt_ = 0;
    base::Error failure_;
  };

  orm::CopyInto StageTarget(const Staged& s) const {
    // The temporary table comes first in the search path, so its plain name finds it.
    orm::CopyInto target{"import_" + s.spec->table, {}, "import stage " + s.spec->table};
    for (const ColumnSpec& c : s.spec->columns) target.columns.push_back(c.column);
    target.columns.insert(target.columns.end(), {kRowColumn, kLineColumn, kPresentColumn, kOpColumn, kChangedColumn});
    return target;
  }
  orm::CopyInto TableTarget(const Staged& s) const {
    orm::CopyInto target{s.spec->table, {}, "import insert " + s.spec->table};
    for (const ColumnSpec& c : s.spec->columns) target.columns.push_back(c.column);
    return target;
  }

  // One table's rows merged with the stored ones and staged. `direct`: new rows go straight
  // into the table (a unique index refusing one ends the merge with ErrUniqueViolation).
  base::Error MergeTable(orm::Tx& tx, StoredRows& reader, Staged& s, bool direct) {
    if (s.stored.empty()) return {};
    auto file = RowFile::Open(s.path);
    if (!file.ok()) {
      problems_.Add(file.error().Message());
      return {};
    }
    Merge merge(*this, reader, s);
    if (base::Error e = merge.Reset()) return e;
    // Reads the rows with `read`, merging them; in a direct merge inside one COPY into the table.
    auto pass = [&](orm::Tx& writer, const std::function<base::Error()>& read) -> base::Error {
      merge.Open();
      auto body = [&]() -> base::Error {
        if (base::Error e = read()) problems_.Add(e.Message());
        return merge.Finish();
      };
      base::Error err = direct ? writer.CopyStream(TableTarget(s),
                                                   [&](const orm::CopySend& send) {
                                                     merge.SendNewRowsTo(&send);
                                                     return body();
                                                   })
                               : body();
      merge.Close();
      return err;
    };
    auto inOrder = [&](orm::Tx& writer) -> base::Error {
      if (base::Error e = pass(writer, [&] {
            return (*file)->ReadAll(*s.spec, [&](FileRow& row) { merge.OnRow(row, true, false); }, options_.stop);
          })) {
        return e;
      }
      // Rows out of order: what went straight into the table is undone.
      return merge.disordered() ? ErrDisordered() : base::Error();
    };
    base::Error err = direct ? tx.Savepoint(inOrder) : inOrder(tx);
    if (err.Is(ErrDisordered())) {
      // The rows are not in id order: merge them again in that order, through an index of where
      // each row starts in the file (memory in proportion to the rows).
      struct Entry {
        int64_t id;
        uint64_t offset;
        uint32_t index;
        uint32_t line;
      };
      std::vector<Entry> entries;
      entries.reserve(s.rows);
      if (base::Error e = (*file)->ReadAll(
              *s.spec,
              [&](FileRow& row) {
                if (row.id) {
                  entries.push_back(
                      {*row.id, row.offset, static_cast<uint32_t>(row.index), static_cast<uint32_t>(row.line)});
                }
              },
              options_.stop)) {
        // Read the same way a moment ago: the file changed underneath.
        if (problems_.empty()) problems_.Add(e.Message());
        return {};
      }
      std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
      if (!problems_.empty()) {
        // Nothing will be merged; only two rows with one id are still to be found. Those
        // before the first row out of order were found next to each other already.
        auto name = [](const Entry& e) { return base::Sprintf("row %d (id %d, line %d)", e.index, e.id, e.line); };
        for (size_t i = 1; i < entries.size(); ++i) {
          const Entry &a = entries[i - 1], &b = entries[i];
          if (a.id != b.id || (a.index < merge.disorderedAt() && b.index < merge.disorderedAt())) continue;
          problems_.Add(base::Sprintf("%s: %s, %s: id: %d is in more than one row", s.path, name(a), name(b), a.id));
        }
        return {};
      }
      if (base::Error e = merge.Reset()) return e;
      err = pass(tx, [&]() -> base::Error {
        for (const Entry& entry : entries) {
          base::Error e = (*file)->ReadAt(*s.spec, entry.offset, entry.index, entry.line,
                                          [&](FileRow& row) { merge.OnRow(row, false, true); }, options_.stop);
          if (e) return e;
        }
        return {};
      });
    }
    if (err || !problems_.empty()) return err;
    return merge.spill().SendTo(tx, StageTarget(s));
  }

  // Merges, completes and applies one table. When a unique index refuses a row of the direct
  // merge or of the apply, everything of the table is undone and it is merged again with every
  // row staged, so that the checks can list the collisions.
  base::Error ApplyTable(orm::Tx& tx, StoredRows& reader, Staged& s) {
    base::Error err = tx.Savepoint([&](orm::Tx& t) -> base::Error {
      if (base::Error e = MergeTable(t, reader, s, true)) return e;
      if (!problems_.empty()) return {};
      if (base::Error e = Complete(t, s)) return e;
      return Apply(t, s);
    });
    if (!err.Is(orm::ErrUniqueViolation())) return err;
    if (base::Error e = MergeTable(tx, reader, s, false)) return e;
    if (!problems_.empty()) return {};
    if (base::Error e = Complete(tx, s)) return e;
    err = tx.Savepoint([&](orm::Tx& t) { return Apply(t, s); });
    if (!err.Is(orm::ErrUniqueViolation())) return err;
    // The staged rows are still there for the checks.
    if (base::Error e = CheckUnique(tx, s)) return e;
    if (problems_.empty()) problems_.Add(base::Sprintf("%s: %v", s.spec->table, err));
    return {};
  }

  // Step 3: the members rows leave out, filled in.
  base::Error Complete(orm::Tx& tx, Staged& s) {
    const TableSpec& spec = *s.spec;
    const std::string name = "import " + spec.table;
    const orm::Params now{now_};
    const std::string inserted = s.Op("s") + " = '" + kInsert + "'";
    std::string fromStored;
    for (size_t i = 0; i < spec.columns.size(); ++i) {
      if (s.absent[i] == 0) continue;
      const ColumnSpec& c = spec.columns[i];
      // New rows: the column default, or the time of the import.
      if (base::Error e = tx.Exec({"UPDATE " + s.stage + " s SET " + Q(c.column) + " = " +
                                       (c.importTime ? "$1::timestamptz" : "DEFAULT") + " WHERE " + inserted +
                                       " AND NOT " + s.Present(i),
                                   name},
                                  c.importTime ? now : orm::Params{})) {
        return e;
      }
      // Changed rows: what is stored, but the time of the import for updateTime.
      fromStored += (fromStored.empty() ? "" : ", ") + Q(c.column) + " = CASE WHEN " + s.Present(i) + " THEN s." +
                    Q(c.column) + (c.touched ? " ELSE $1::timestamptz END" : " ELSE r." + Q(c.column) + " END");
    }
    // Changed rows also keep the columns the record no longer declares.
    for (const std::string& c : s.stored) {
      if (spec.ColumnIndex(c) < 0) fromStored += (fromStored.empty() ? "" : ", ") + Q(c) + " = r." + Q(c);
    }
    if (fromStored.empty() || s.updates == 0) return {};
    const bool usesNow = fromStored.find("$1") != std::string::npos;
    return tx.Exec({"UPDATE " + s.stage + " s SET " + fromStored + " FROM " + s.Table() + " r WHERE " + s.Id("r") +
                        " = " + s.Id("s") + " AND " + s.Op("s") + " = '" + kUpdate + "'",
                    name},
                   usesNow ? now : orm::Params{});
  }

  // "row 2 (id 1, line 4), row 5 (id 4, line 7)" from "2:1:4,5:4:7".
  static std::string RowList(const std::string& agg) {
    std::string out;
    size_t at = 0;
    while (at < agg.size()) {
      size_t comma = agg.find(',', at);
      if (comma == std::string::npos) comma = agg.size();
      const std::string item = agg.substr(at, comma - at);
      const size_t a = item.find(':'), b = item.rfind(':');
      if (!out.empty()) out += ", ";
      out += "row " + item.substr(0, a) + " (id " + item.substr(a + 1, b - a - 1) + ", line " + item.substr(b + 1) + ")";
      at = comma + 1;
    }
    return out;
  }

  // The JSON form of a key's values, for messages: 5001, "ABC", (1, 7).
  static std::string KeyText(Codec& codec, const TableSpec& spec, const std::vector<size_t>& key, const orm::Row& row,
                             size_t first) {
    std::string out;
    for (size_t k = 0; k < key.size(); ++k) {
      if (k > 0) out += ", ";
      const ColumnSpec& c = spec.columns[key[k]];
      if (c.secret) {
        out += "(not shown)";
      } else {
        codec.AppendJSONForm(c, row[first + k], out);
      }
    }
    return key.size() > 1 ? "(" + out + ")" : out;
  }

  // Step 4: two rows with one value of a unique index, among the new and changed rows, and
  // between them and the stored rows that stay as they are.
  base::Error CheckUnique(orm::Tx& tx, Staged& s) {
    const TableSpec& spec = *s.spec;
    const std::string name = "import check " + spec.table;
    if (base::Error e = tx.Exec({"ANALYZE " + s.stage, name})) return e;
    const std::string limit = " LIMIT " + std::to_string(kRowsPerFault + 1);
    const std::string written = s.Op("s") + " IN ('" + kInsert + "', '" + kUpdate + "')";
    const std::string rowOf = "s." + Q(kRowColumn) + "::text || ':' || s." + Q("id") + "::text || ':' || s." +
                              Q(kLineColumn) + "::text";
    Codec codec(spec);
    auto listed = [&](const std::vector<orm::Row>& rows) {
      if (rows.size() > static_cast<size_t>(kRowsPerFault)) problems_.AddUncounted();
    };
    for (const std::vector<size_t>& key : spec.uniqueKeys) {
      std::string cols, notNull, exprs, join, members;
      for (size_t k : key) {
        cols += (cols.empty() ? "" : ", ") + s.Col(k, "s");
        notNull += " AND " + s.Col(k, "s") + " IS NOT NULL";
        exprs += ", " + SelectExpression(spec.columns[k], "s");
        join += (join.empty() ? "" : " AND ") + s.Col(k, "r") + " = " + s.Col(k, "s");
        members += (members.empty() ? "" : ", ") + spec.columns[k].member;
      }
      auto twins = tx.Rows({"SELECT string_agg(" + rowOf + ", ',' ORDER BY s." + Q(kRowColumn) + ")" + exprs +
                                " FROM " + s.stage + " s WHERE " + written + notNull + " GROUP BY " + cols +
                                " HAVING count(*) > 1 ORDER BY min(s." + Q(kRowColumn) + ")" + limit,
                            name});
      if (!twins.ok()) return twins.error();
      for (size_t i = 0; i < twins->size() && i < kRowsPerFault; ++i) {
        const orm::Row& r = (*twins)[i];
        problems_.Add(base::Sprintf("%s: %s: %s: %s is in more than one row (a unique index)", s.path,
                                    RowList(r[0].value_or("")), members, KeyText(codec, spec, key, r, 1)));
      }
      listed(*twins);
      auto held = tx.Rows({"SELECT " + rowOf + ", r." + Q("id") + "::text, EXISTS (SELECT 1 FROM " + s.stage +
                               " k WHERE k." + Q("id") + " = r." + Q("id") + " AND " + s.Op("k") + " = '" + kKeep +
                               "')" + exprs + " FROM " + s.stage + " s JOIN " + s.Table() + " r ON " + join +
                               " WHERE " + written + " AND " + s.Id("r") + " <> " + s.Id("s") +
                               " AND NOT EXISTS (SELECT 1 FROM " + s.stage + " o WHERE o." + Q("id") + " = r." +
                               Q("id") + " AND " + s.Op("o") + " IN ('" + kUpdate + "', '" + kDelete +
                               "')) ORDER BY s." + Q(kRowColumn) + limit,
                           name});
      if (!held.ok()) return held.error();
      for (size_t i = 0; i < held->size() && i < kRowsPerFault; ++i) {
        const orm::Row& r = (*held)[i];
        const bool kept = r[2] == std::optional<std::string>("t");
        problems_.Add(base::Sprintf("%s: %s: %s: %s is held by id %s, %s", s.path, RowList(r[0].value_or("")), members,
                                    KeyText(codec, spec, key, r, 3), r[1].value_or(""),
                                    kept ? "a row only the database has, which is kept (--prune deletes it)"
                                         : "a row the file leaves as it is"));
      }
      listed(*held);
    }
    return {};
  }

  // The plan of one table: each change in id order, then the summary line.
  base::Error PrintPlan(orm::Tx& tx, Staged& s) {
    const TableSpec& spec = *s.spec;
    std::string values;
    for (size_t i = 0; i < spec.columns.size(); ++i) {
      const std::string changed =
          base::Sprintf("(s.%s & %d) <> 0", Q(kChangedColumn), static_cast<int64_t>(Staged::Bit(i)));
      values += ", CASE WHEN " + changed + " THEN " + SelectExpression(spec.columns[i], "s") + " END, CASE WHEN " +
                changed + " THEN " + SelectExpression(spec.columns[i], "r") + " END";
    }
    const std::string query = "SELECT " + s.Op("s") + ", " + s.Id("s") + values + " FROM " + s.stage +
                              " s LEFT JOIN " + s.Table() + " r ON " + s.Op("s") + " = '" + kUpdate + "' AND " +
                              s.Id("r") + " = " + s.Id("s") + " ORDER BY " + s.Id("s");
    Codec codec(spec);
    std::vector<std::optional<std::string>> fields;
    std::string line;
    base::Error err = tx.CopyOut({query, "import plan " + spec.table}, [&](const std::string& row) -> base::Error {
      SplitCopyRow(row, fields);
      if (fields.size() != 2 + 2 * spec.columns.size() || !fields[0] || !fields[1]) {
        return base::Errorf("%s: unexpected plan row from the server", spec.table);
      }
      line = spec.table + ": ";
      switch ((*fields[0])[0]) {
        case kInsert: line += "insert id=" + *fields[1]; break;
        case kDelete: line += "delete id=" + *fields[1]; break;
        case kKeep: line += "keep id=" + *fields[1] + " (only in the database)"; break;
        default: {
          line += "update id=" + *fields[1] + ":";
          bool first = true;
          for (size_t i = 0; i < spec.columns.size(); ++i) {
            const auto& now = fields[2 + 2 * i];
            const auto& before = fields[3 + 2 * i];
            if (!now && !before) continue;  // unchanged
            const ColumnSpec& c = spec.columns[i];
            line += first ? " " : ", ";
            first = false;
            line += c.member;
            if (c.secret) {
              line += " changed (not shown)";
              continue;
            }
            line += " ";
            codec.AppendJSONForm(c, before, line);
            line += " -> ";
            codec.AppendJSONForm(c, now, line);
          }
        }
      }
      std::fprintf(out_, "%s\n", line.c_str());
      return {};
    });
    if (err) return err;
    std::fprintf(out_, "%s\n", Summary(s).c_str());
    return {};
  }

  // Step 6: the old versions of changed rows and the pruned rows out, the staged new and
  // changed rows in, the id sequence past the largest id.
  base::Error Apply(orm::Tx& tx, Staged& s) {
    const std::string name = "import apply " + s.spec->table;
    if (s.updates + s.deletes > 0) {
      if (base::Error e = tx.Exec({"DELETE FROM " + s.Table() + " r USING " + s.stage + " s WHERE " + s.Id("r") +
                                       " = " + s.Id("s") + " AND " + s.Op("s") + " IN ('" + kUpdate + "', '" +
                                       kDelete + "')",
                                   name})) {
        return e;
      }
    }
    if (s.inserts + s.updates == 0) return {};
    std::string cols;
    for (const std::string& c : s.stored) cols += (cols.empty() ? "" : ", ") + Q(c);
    if (base::Error e = tx.Exec({"INSERT INTO " + s.Table() + " (" + cols + ") SELECT " + cols + " FROM " + s.stage +
                                     " s WHERE " + s.Op("s") + " IN ('" + kInsert + "', '" + kUpdate + "')",
                                 name})) {
      return e;
    }
    // The id sequence goes past the largest id, so a row made elsewhere gets a new one.
    return tx.Exec({"SELECT setval(x.seq, x.top) FROM (SELECT pg_get_serial_sequence($1, 'id')::regclass AS seq, "
                    "(SELECT max(" + Q("id") + ") FROM " + s.Table() + ") AS top) x WHERE x.seq IS NOT NULL AND "
                    "x.top IS NOT NULL AND x.top >= coalesce(pg_sequence_last_value(x.seq) + 1, 1)",
                    name},
                   {s.Table()});
  }

  const GroupTables& group_;
  const ImportOptions& options_;
  Problems& problems_;
  FILE* out_;
  std::vector<Staged> staged_;
  std::string now_;
};

}  // namespace

ImportResult Import(const std::vector<GroupTables>& groups, const ImportOptions& options, FILE* out, FILE* err) {
  ImportResult result;
  Problems problems;
  size_t committed = 0;
  auto failed = [&](const base::Error& failure) {
    if (failure.Is(orm::ErrCommitUnknown())) {
      std::fprintf(err,
                   "config-data: the connection broke while the import was being committed: %s\n"
                   "config-data: it may or may not be stored; config-data import --plan shows what is\n",
                   failure.Message().c_str());
      result.status = ImportResult::Status::kFailed;
      return result;
    } else if (base::Error stop = options.stop.Error()) {
      std::fprintf(err, "config-data: %s\n", stop.Message().c_str());
    } else {
      std::fprintf(err, "config-data: %s\n", failure.Message().c_str());
    }
    std::fprintf(err, committed == 0 ? "config-data: nothing of this import was stored\n"
                                     : "config-data: the tables of the groups before this one were stored\n");
    result.status = ImportResult::Status::kFailed;
    return result;
  };
  for (const GroupTables& group : groups) {
    // An apply holds the migration lock, so that another import, or a migration, waits.
    std::unique_ptr<orm::MigrationLock> lock;
    if (!options.plan) {
      orm::MigrationLock::Options wait;
      wait.wait = options.lockWait;
      wait.interrupt = options.stop.flag();
      wait.onWait = [&](const std::vector<orm::LockHolder>& holders, std::chrono::milliseconds waited) {
        std::fprintf(err, "config-data: waiting for the migration lock, held by %s (%s so far)\n",
                     orm::DescribeHolders(holders).c_str(),
                     base::Sprintf("%v", std::chrono::duration_cast<std::chrono::seconds>(waited)).c_str());
      };
      auto taken = orm::MigrationLock::Take(group.db, wait);
      if (!taken.ok()) return failed(taken.error());
      lock = std::move(taken).value();
    }
    Run run(group, options, problems, out);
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
    // A signal stops the reading of a file too; that is no fault of the file.
    if (failure && !failure.Is(ErrPlanned()) && options.stop.requested()) return failed(failure);
    if (failure.Is(ErrInvalid())) {
      problems.Print(err);
      std::fprintf(err, "config-data: %zu %s; nothing was changed\n", problems.count(),
                   problems.count() == 1 ? "fault" : "faults");
      result.status = ImportResult::Status::kInvalid;
      return result;
    }
    if (failure.Is(ErrPlanned())) continue;
    if (failure) return failed(failure);
    ++committed;
    for (const std::string& s : run.Summaries()) std::fprintf(out, "%s\n", s.c_str());
  }
  return result;
}

}  // namespace configdata
