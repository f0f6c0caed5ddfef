#include "modules/config/data/merge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "modules/config/data/row_check.h"
#include "modules/config/data/values.h"
#include "platform/base/format.h"
#include "platform/orm/ddl.h"

namespace configdata {
namespace {

constexpr size_t kChunkBytes = size_t{1} << 20;

std::string Q(std::string_view name) { return orm::QuoteIdent(name); }

// A merge found the input's rows out of id order.
const base::Error& ErrDisordered() {
  static const base::Error kind = base::Error::New("rows out of id order");
  return kind;
}

// Staged rows waiting in a temporary file of the client while the stored rows are read, sent
// to the staging table once the input has been merged (the session cannot copy in two ways at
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

FaultRow RowOf(size_t index, int64_t id, size_t line) { return {index, id, line}; }

// A fault of the id member: of `rows` (two rows with one id), or of an id to delete.
Fault IdFault(const Staged& s, std::vector<FaultRow> rows, std::optional<int64_t> id, std::string reason) {
  Fault f;
  f.table = s.spec->table;
  f.source = s.input.name();
  f.rows = std::move(rows);
  f.id = id;
  f.member = "id";
  f.reason = std::move(reason);
  return f;
}

// The input's rows checked and merged with the stored ones, one table.
class Merge {
 public:
  Merge(ImportContext& cx, StoredRows& stored, Staged& s)
      : cx_(cx), s_(s), spec_(*s.spec), checker_(spec_, s.input.name()), cursor_(stored) {
    all_ = (uint64_t{1} << spec_.columns.size()) - 1;
  }

  // `ids`: a partial import's ids, sorted (the rows given and those to delete).
  void Open(const std::vector<int64_t>* ids) { cursor_.Open({Query(ids), "import read " + spec_.table}); }
  void Close() { cursor_.Close(); }
  Spill& spill() { return spill_; }
  bool disordered() const { return disordered_; }
  // The index of the first row found out of id order.
  size_t disorderedAt() const { return disorderedAt_; }
  // New rows that give every member go to `send` (a COPY into the table) from now on.
  void SendNewRowsTo(const orm::CopySend* send) { direct_ = send; }
  // A partial import's deletes that named no stored row.
  std::vector<int64_t> MissedDeletes() const {
    std::vector<int64_t> out;
    for (size_t i = 0; i < s_.deletes.size(); ++i) {
      if (!deleted_[i]) out.push_back(s_.deletes[i]);
    }
    return out;
  }

  // Starts over: nothing merged, nothing staged.
  base::Error Reset() {
    s_.counts = {};
    s_.direct = 0;
    s_.firstDirect = 0;
    s_.absent.assign(spec_.columns.size(), 0);
    deleted_.assign(s_.deletes.size(), false);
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

  // A row of the input: checked, then, while the rows come in id order and no fault is
  // known, merged. `ordered`: the caller hands them in id order. Two rows with one id next
  // to each other are a fault whatever else is wrong; rows out of id order end the merge
  // (disordered()), and the caller goes over the rows again in id order.
  void OnRow(FileRow& row, bool counted, bool ordered) {
    if (counted) ++s_.counts.rows;
    // Merged when in order and no fault is known; otherwise only checked.
    bool merge = row.id.has_value() && row.object && cx_.faults->empty() && !failure_ && merging_;
    const int64_t id = row.id.value_or(0);
    if (row.id && !disordered_) {
      if (last_ && id == last_->id) {
        cx_.faults->Add(IdFault(s_, {RowOf(last_->index, id, last_->line), RowOf(row.index, id, row.line)},
                                std::nullopt, base::Sprintf("%d is in more than one row", id)));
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
    // A change list's row may leave out what it does not change; a new one is checked below.
    const bool good = checker_.Check(row, stored != nullptr ? RowChecker::Form::kCompare : RowChecker::Form::kCopy,
                                     *cx_.faults, !cx_.partial);
    if (!good || !merge || !cx_.faults->empty()) return;
    failure_ = MergeRow(row, id, stored);
  }

  // After the last row: the stored rows past the input's last id, and what waits sent.
  base::Error Finish() {
    if (failure_ || !merging_ || !cx_.faults->empty()) return failure_;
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

  std::string Query(const std::vector<int64_t>* ids) const {
    std::string select, order;
    for (const ColumnSpec& c : spec_.columns) select += (select.empty() ? "" : ", ") + SelectExpression(c);
    for (const std::string& k : spec_.schema.primaryKey) order += (order.empty() ? "" : ", ") + Q(k);
    std::string where;
    if (ids != nullptr) {
      // Numbers of our own making: written into the statement.
      where = " WHERE " + Q("id") + " = ANY ('{";
      for (size_t i = 0; i < ids->size(); ++i) where += (i > 0 ? "," : "") + std::to_string((*ids)[i]);
      where += "}'::bigint[])";
    }
    return "SELECT " + select + " FROM " + Q(spec_.table) + where + " ORDER BY " + order;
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
    if (stored == nullptr && cx_.partial && !GivesRequired(row)) return {};
    if (stored == nullptr) {
      ++s_.counts.inserts;
      return Stage(row, kOpInsert, 0);
    }
    uint64_t changed = 0;
    for (size_t i = 0; i < spec_.columns.size(); ++i) {
      if ((checker_.present() & Staged::Bit(i)) == 0) continue;
      text_.clear();
      if ((*stored)[i]) {
        checker_.codec().AppendCompareForm(spec_.columns[i], *(*stored)[i], text_);
      } else {
        text_ = "null";
      }
      if (text_ != checker_.value(i)) changed |= Staged::Bit(i);
    }
    cursor_.Pop();
    if (base::Error e = SkipStoredTwins(id)) return e;
    if (changed == 0) {
      ++s_.counts.unchanged;
      return {};
    }
    ++s_.counts.updates;
    // The values were checked already; now their COPY fields.
    checker_.ConvertForCopy(row);
    return Stage(row, kOpUpdate, changed);
  }

  // A new row of a change list gives every required member; a fault for each it does not.
  bool GivesRequired(const FileRow& row) {
    bool good = true;
    for (size_t i = 0; i < spec_.columns.size(); ++i) {
      if (!spec_.columns[i].required || (checker_.present() & Staged::Bit(i)) != 0) continue;
      cx_.faults->Add(checker_.RowFault(row, spec_.columns[i].member, "missing; a new row must give it"));
      good = false;
    }
    return good;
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
      Fault f;
      f.table = spec_.table;
      f.reason = base::Sprintf("%s: the database holds several rows with id %d; rows are compared by id, "
                               "so the table cannot be imported until they are told apart",
                               spec_.table, id);
      cx_.faults->Add(std::move(f));
    }
    return {};
  }

  base::Error StoredOnly(const orm::Row& r) {
    const int64_t id = StoredId(r);
    cursor_.Pop();
    if (base::Error e = SkipStoredTwins(id)) return e;
    char op = cx_.prune ? kOpDelete : kOpKeep;
    if (cx_.partial) {
      // Only the ids listed go; the others were given as rows (whose faults are listed).
      const auto at = std::lower_bound(s_.deletes.begin(), s_.deletes.end(), id);
      if (at == s_.deletes.end() || *at != id) return {};
      deleted_[static_cast<size_t>(at - s_.deletes.begin())] = true;
      op = kOpDelete;
    }
    ++(op == kOpDelete ? s_.counts.deletes : s_.counts.kept);
    for (size_t i = 0; i < spec_.columns.size(); ++i) {
      if (i > 0) staged_.push_back('\t');
      staged_ += i == spec_.idColumn ? std::to_string(id) : "\\N";
    }
    staged_ += base::Sprintf("\t\\N\t\\N\t0\t%c\t0\n", op);
    return Spilled();
  }

  base::Error Stage(const FileRow& row, char op, uint64_t changed) {
    const uint64_t present = checker_.present();
    if (op == kOpInsert && direct_ != nullptr && present == all_) {
      for (size_t i = 0; i < spec_.columns.size(); ++i) {
        if (i > 0) rows_.push_back('\t');
        rows_ += checker_.value(i);
      }
      rows_.push_back('\n');
      if (s_.direct++ == 0) s_.firstDirect = *row.id;
      return SendDirect(false);
    }
    for (size_t i = 0; i < spec_.columns.size(); ++i) {
      if (i > 0) staged_.push_back('\t');
      if ((present & Staged::Bit(i)) == 0) {
        ++s_.absent[i];
        staged_ += "\\N";
      } else {
        staged_ += checker_.value(i);
      }
    }
    staged_ += base::Sprintf("\t%d\t%d\t%d\t%c\t%d\n", row.index, row.line, static_cast<int64_t>(present), op,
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

  ImportContext& cx_;
  Staged& s_;
  const TableSpec& spec_;
  RowChecker checker_;
  StoredRows& cursor_;
  Spill spill_;
  const orm::CopySend* direct_ = nullptr;
  std::string rows_;    // new rows for the table, waiting to be sent
  std::string staged_;  // rows for the staging table, waiting to be spilled
  std::string text_;
  uint64_t all_ = 0;
  std::vector<bool> deleted_;  // per id of s_.deletes: found and staged
  std::optional<Last> last_;
  bool merging_ = true;
  bool disordered_ = false;
  size_t disorderedAt_ = 0;
  base::Error failure_;
};

// Where a row starts in its source, for reading the rows again in id order.
struct Entry {
  int64_t id;
  uint64_t offset;
  uint32_t index;
  uint32_t line;
};

// The ids a partial import reads: those of the rows given and those to delete, sorted; a
// fault for an id both given and deleted.
base::Result<std::vector<int64_t>> PartialIds(ImportContext& cx, RowFile& file, Staged& s) {
  std::vector<int64_t> ids;
  if (base::Error e = file.ReadAll(*s.spec, [&](FileRow& row) {
        if (row.id) ids.push_back(*row.id);
      }, cx.stop)) {
    return e;
  }
  std::sort(s.deletes.begin(), s.deletes.end());
  s.deletes.erase(std::unique(s.deletes.begin(), s.deletes.end()), s.deletes.end());
  std::sort(ids.begin(), ids.end());
  for (int64_t id : s.deletes) {
    if (std::binary_search(ids.begin(), ids.end(), id)) {
      cx.faults->Add(IdFault(s, {}, id, base::Sprintf("%d is both given as a row and to be deleted", id)));
    }
  }
  ids.insert(ids.end(), s.deletes.begin(), s.deletes.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

base::Error MergeTable(orm::Tx& tx, ImportContext& cx, StoredRows& reader, Staged& s, bool direct) {
  if (s.stored.empty()) return {};
  ReadFault opening;
  std::unique_ptr<RowFile> opened = s.input.Open(&opening);
  if (opened == nullptr) {
    cx.faults->Add(InputFault(*s.spec, s.input, opening));
    return {};
  }
  RowFile& file = *opened;
  std::optional<std::vector<int64_t>> ids;
  if (cx.partial) {
    auto read = PartialIds(cx, file, s);
    if (!read.ok()) {
      cx.faults->Add(InputFault(*s.spec, s.input, file.fault()));
      return {};
    }
    ids = std::move(*read);
  }
  Merge merge(cx, reader, s);
  if (base::Error e = merge.Reset()) return e;
  // Reads the rows with `read`, merging them; in a direct merge inside one COPY into the table.
  auto pass = [&](orm::Tx& writer, const std::function<base::Error()>& read) -> base::Error {
    merge.Open(ids ? &*ids : nullptr);
    auto body = [&]() -> base::Error {
      if (read()) cx.faults->Add(InputFault(*s.spec, s.input, file.fault()));
      return merge.Finish();
    };
    base::Error err = direct ? writer.CopyStream(s.TableTarget(),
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
          return file.ReadAll(*s.spec, [&](FileRow& row) { merge.OnRow(row, true, false); }, cx.stop);
        })) {
      return e;
    }
    // Rows out of order: what went straight into the table is undone.
    return merge.disordered() ? ErrDisordered() : base::Error();
  };
  base::Error err = direct ? tx.Savepoint(inOrder) : inOrder(tx);
  if (err.Is(ErrDisordered())) {
    // The rows are not in id order: merge them again in that order, through an index of where
    // each row starts in the source (memory in proportion to the rows).
    std::vector<Entry> entries;
    entries.reserve(s.counts.rows);
    if (base::Error e = file.ReadAll(
            *s.spec,
            [&](FileRow& row) {
              if (row.id) {
                entries.push_back({*row.id, row.offset, static_cast<uint32_t>(row.index),
                                   static_cast<uint32_t>(row.line)});
              }
            },
            cx.stop)) {
      // Read the same way a moment ago: the source changed underneath.
      if (cx.faults->empty()) cx.faults->Add(InputFault(*s.spec, s.input, file.fault()));
      return {};
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    if (!cx.faults->empty()) {
      // Nothing will be merged; only two rows with one id are still to be found. Those
      // before the first row out of order were found next to each other already.
      for (size_t i = 1; i < entries.size(); ++i) {
        const Entry &a = entries[i - 1], &b = entries[i];
        if (a.id != b.id || (a.index < merge.disorderedAt() && b.index < merge.disorderedAt())) continue;
        cx.faults->Add(IdFault(s, {RowOf(a.index, a.id, a.line), RowOf(b.index, b.id, b.line)}, std::nullopt,
                               base::Sprintf("%d is in more than one row", a.id)));
      }
      return {};
    }
    if (base::Error e = merge.Reset()) return e;
    err = pass(tx, [&]() -> base::Error {
      for (const Entry& entry : entries) {
        base::Error e = file.ReadAt(*s.spec, entry.offset, entry.index, entry.line,
                                    [&](FileRow& row) { merge.OnRow(row, false, true); }, cx.stop);
        if (e) return e;
      }
      return {};
    });
  }
  if (err || !cx.faults->empty()) return err;
  for (int64_t id : merge.MissedDeletes()) {
    cx.faults->Add(IdFault(s, {}, id, base::Sprintf("%d names no stored row to delete", id)));
  }
  if (!cx.faults->empty()) return {};
  return merge.spill().SendTo(tx, s.StageTarget());
}

}  // namespace configdata
