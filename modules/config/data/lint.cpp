/*
 * Checks configuration rows one at a time and streams findings to a sink while counting errors and
 * warnings. LintRows reads rows from files or memory, LintDatabase from transactions held open
 * together; both wrap their origin in a Source and share Run. A Linter first gathers the
 * identifying values that references point at, then goes over the selected tables, so the
 * gathering has to come before the first table is linted. A row passes the import's row checker
 * before the lint rules look at its members. A requested stop is returned as the error in place of
 * the counts.
 */
#include "modules/config/data/lint.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "modules/config/service/cdk.h"
#include "platform/base/format.h"
#include "platform/script/define_check.h"
#include "modules/config/data/lint_rules.h"
#include "modules/config/data/row_check.h"
#include "modules/config/data/row_file.h"
#include "modules/config/data/stored_table.h"
#include "modules/config/data/text_forms.h"
#include "modules/config/data/values.h"

namespace configdata {
namespace {

// Hands findings to the sink and counts them.
class Report {
 public:
  explicit Report(const FindingSink& sink) : sink_(sink) {}
  void Add(const Finding& f) {
    (f.severity == Severity::kError ? counts_.errors : counts_.warnings)++;
    sink_(f);
  }
  const LintCounts& counts() const { return counts_; }

 private:
  // Held by reference: the caller's sink has to outlive the Report.
  const FindingSink& sink_;
  LintCounts counts_;
};

// Where rows come from: the files of a folder or the database.
class Source {
 public:
  virtual ~Source() = default;
  // Hands each row of `table` to `each`; faults of the whole table go to `report`. False when
  // the table is not there to read (a file missing from the folder).
  virtual bool Rows(const TableSpec& table, const std::function<void(FileRow&)>& each, Report& report) = 0;
  // The file a finding names, if any.
  virtual std::string File(const TableSpec& table) const = 0;
};

// Rows of files or of bytes in memory. It keeps references to the inputs and the stop, so both
// must outlive it.
class InputSource : public Source {
 public:
  InputSource(const LintInputs& inputs, const Stop& stop) : inputs_(inputs), stop_(stop) {}
  bool Rows(const TableSpec& table, const std::function<void(FileRow&)>& each, Report& report) override {
    std::optional<RowInput> input = inputs_.find(table);
    // False is kept for an input that is not there. One that is there but cannot be opened or read
    // gives its own finding and returns true, so LintTable does not also call it missing.
    if (!input) return false;
    ReadFault fault;
    std::unique_ptr<RowFile> file = input->Open(&fault);
    base::Error err = file != nullptr ? file->ReadAll(table, each, stop_)
                                      : base::Error::New(input->name() + ": " + fault.reason);
    // A stop ends the reading; that is no finding.
    if (err && !stop_.requested()) report.Add({Severity::kError, table.table, {}, {}, "", err.Message(), File(table), 0});
    return true;
  }
  std::string File(const TableSpec& table) const override { return inputs_.folder + "/" + table.FileName(); }
  const std::string& folder() const { return inputs_.folder; }

 private:
  const LintInputs& inputs_;
  const Stop& stop_;
};

// The tables of each group, read in the transactions Lint opens (one snapshot per group).
class DatabaseSource : public Source {
 public:
  explicit DatabaseSource(const Stop& stop) : stop_(stop) {}
  // Filled by LintDatabase as it opens the transactions. A pointer is valid only until its
  // Transact callback returns, so rows must be read inside the innermost one.
  std::map<std::string, orm::Tx*> tx;  // by group
  bool Rows(const TableSpec& table, const std::function<void(FileRow&)>& each, Report& report) override {
    if (failure) return true;  // the snapshot is gone with the failed transaction
    auto it = tx.find(table.group);
    if (it == tx.end()) return false;
    // One row is reused for the whole table: values, problems and id are reset per line, while the
    // index runs on as the row's position. A callback must copy what it wants to keep.
    FileRow row;
    base::Error err = ReadTableRows(*it->second, table, [&](const std::string& line) -> base::Error {
      const orm::Json object = orm::Json::parse(line, nullptr, false);
      row.values.assign(table.columns.size(), std::nullopt);
      row.problems.clear();
      row.id.reset();
      for (auto& [key, value] : object.items()) {
        const int i = table.MemberIndex(key);
        // A key that is no member of the table is dropped; a member the line lacks stays nullopt
        // from the assign above.
        if (i >= 0) row.values[static_cast<size_t>(i)] = value;
      }
      const auto& id = row.values[table.idColumn];
      if (id && id->is_number_integer()) row.id = id->get<int64_t>();
      each(row);
      ++row.index;
      return {};
    });
    if (err) {
      // Remembered across tables: later calls return true without rows, so one failure gives one
      // finding instead of one per table. Key sets gathered after it are empty, but no rows are
      // read to be compared with them either.
      failure = err;
      if (!stop_.requested()) report.Add({Severity::kError, table.table, {}, {}, "", err.Message(), "", 0});
    }
    return true;
  }
  std::string File(const TableSpec&) const override { return ""; }
  base::Error failure;  // the database could not be read

 private:
  const Stop& stop_;
};

// The identifying values of the tables references point at.
using KeySet = std::vector<int64_t>;

// Works in two phases that share targets_ and missing_: CollectTargets fills them, and LintTable
// reads them through CheckReferences.
class Linter {
 public:
  // `folder`: what holds the inputs, for messages (none for the database).
  Linter(Source& source, Report& report, const LintOptions& options, std::string folder)
      : source_(source), report_(report), options_(options), folder_(std::move(folder)) {}

  // Reads just the tables that the selected ones refer to, which need not be selected themselves.
  // References to the same member of the same target share one key set, so that target is read
  // once for them.
  void CollectTargets(const std::vector<TableSpec>& all, const std::vector<const TableSpec*>& selected) {
    std::set<std::string> wanted;
    for (const TableSpec* t : selected) wanted.insert(t->table);
    for (const Reference& r : References()) {
      if (wanted.count(r.table) == 0 || targets_.count(Key(r)) > 0) continue;
      const TableSpec* target = nullptr;
      for (const TableSpec& t : all) {
        if (t.table == r.target) target = &t;
      }
      const int member = target != nullptr ? target->MemberIndex(r.targetMember) : -1;
      // A reference whose target or member is unknown here enters neither targets_ nor missing_,
      // so CheckReferences passes over it without a warning.
      if (member < 0) continue;
      KeySet keys;
      bool read = source_.Rows(*target, [&](FileRow& row) {
        const auto& v = row.values[static_cast<size_t>(member)];
        if (v && v->is_number_integer()) keys.push_back(v->get<int64_t>());
      }, report_);
      if (!read) {
        missing_.insert(r.target);
        continue;
      }
      // CheckReferences uses binary_search, which needs sorted keys. Duplicates do no harm there.
      std::sort(keys.begin(), keys.end());
      targets_[Key(r)] = std::move(keys);
    }
  }

  void LintTable(const TableSpec& table) {
    const std::string file = source_.File(table);
    RowChecker checker(table, file);
    // Renewed for each row below, so that the loop over kept() reports the faults of that row and
    // not those of earlier ones.
    Faults faults(SIZE_MAX);
    // Collects target names over the whole table, so that a missing target gives one warning per
    // table rather than one per row.
    std::set<std::string> unchecked;
    bool read = source_.Rows(table, [&](FileRow& row) {
      auto add = [&](Severity s, const std::string& member, std::string message) {
        report_.Add({s, table.table, row.id, row.index, member, std::move(message), file, row.line});
      };
      // The import's checks of the row on its own; a stored row need not give every member.
      faults = Faults(SIZE_MAX);
      // The last argument tells files from the database: File() is empty for a database source,
      // while an input's path has at least its slash.
      checker.Check(row, RowChecker::Form::kCopy, faults, !file.empty());
      for (const Fault& f : faults.kept()) add(Severity::kError, f.member, f.reason);
      // A row that is no JSON object has no members to look at; the checker's faults are its whole
      // result.
      if (!row.object) return;
      // Gives the lint rules a member's value, or nullptr when it is unknown, not marked present
      // by the checker, or null. Bit i of present() stands for member i, so member 3 is tested
      // with 1 << 3 = 8. The mask belongs to the row checked last, so Check has to run first, and
      // the pointer is good only during this callback.
      auto value = [&](const std::string& member) -> const orm::Json* {
        const int i = table.MemberIndex(member);
        return i >= 0 && (checker.present() & (uint64_t{1} << i)) != 0 && !row.values[static_cast<size_t>(i)]->is_null()
                   ? &*row.values[static_cast<size_t>(i)]
                   : nullptr;
      };
      CheckConstants(table, value, add);
      CheckFilter(table, value, add);
      CheckCode(table, value, add);
      CheckReferences(table, value, add, unchecked);
      CheckScript(table, value, add);
    }, report_);
    if (!read) {
      report_.Add({Severity::kError, table.table, {}, {}, "", file + ": no such file", file, 0});
    }
    for (const std::string& target : unchecked) {
      report_.Add({Severity::kWarning, table.table, {}, {}, "",
                   base::Sprintf("references to %s not checked: %s has no file %s", target, folder_,
                                 target + ".json"),
                   file, 0});
    }
  }

 private:
  using Value = std::function<const orm::Json*(const std::string&)>;
  using Add = std::function<void(Severity, const std::string&, std::string)>;

  // The key under which CollectTargets stores a key set and CheckReferences looks it up: target T
  // with member m gives "T.m".
  static std::string Key(const Reference& r) { return r.target + "." + r.targetMember; }

  void CheckConstants(const TableSpec& table, const Value& value, const Add& add) {
    for (const ConstantRule& rule : ConstantRules()) {
      if (rule.table != table.table) continue;
      const orm::Json* v = value(rule.member);
      if (v == nullptr) continue;
      // A rule's member has to hold a number: the value is converted without another test of its
      // type.
      const int64_t n = v->get<int64_t>();
      std::string names;
      bool found = false;
      // Runs on after a match because the message lists the permitted values in full. Stage days
      // stand as bare numbers, such as "3, 7"; other values carry their name before the number.
      for (const NamedValue& nv : rule.values) {
        found = found || nv.value == n;
        names += (names.empty() ? "" : ", ") + (nv.name == "signStageDays" ? std::to_string(nv.value)
                                                                           : nv.name + " " + std::to_string(nv.value));
      }
      if (!found) add(Severity::kError, rule.member, base::Sprintf("%d is not a %s (%s)", n, rule.what, names));
    }
  }

  void CheckFilter(const TableSpec& table, const Value& value, const Add& add) {
    if (table.table != kFilterTable) return;
    const orm::Json* filter = value(kFilterMember);
    if (filter == nullptr || !filter->is_object()) return;
    for (const BoundRule& b : ColourFilterBounds()) {
      auto it = filter->find(b.member);
      // A member left out, or not an integer, counts as 0. With bounds 1 to 5, a filter without
      // the member is reported as "0 (left out)"; with bounds 0 to 5 it passes.
      const int64_t n = it == filter->end() ? 0 : it->is_number_integer() ? it->get<int64_t>() : 0;
      if (n < b.min || n > b.max) {
        add(Severity::kError, std::string(kFilterMember) + "." + b.member,
            base::Sprintf("%d%s is outside %s %d to %s %d", n, it == filter->end() ? " (left out)" : "", b.minName,
                          b.min, b.maxName, b.max));
      }
    }
  }

  void CheckCode(const TableSpec& table, const Value& value, const Add& add) {
    if (table.table != kCodeTable) return;
    const orm::Json* code = value(kCodeMember);
    if (code == nullptr || !code->is_string()) return;
    const std::string& s = code->get_ref<const std::string&>();
    // The length is counted in bytes, and is cast so that both sides of the comparison are signed.
    if (static_cast<int64_t>(s.size()) != service::cdkCodeLength ||
        s.find_first_not_of(service::kCodeAlphabet) != std::string::npos) {
      add(Severity::kError, kCodeMember,
          base::Sprintf("%q is not a CDK code: %d characters of the code alphabet", s, service::cdkCodeLength));
    }
  }

  void CheckReferences(const TableSpec& table, const Value& value, const Add& add, std::set<std::string>& unchecked) {
    for (const Reference& r : References()) {
      if (r.table != table.table) continue;
      const orm::Json* v = value(r.member);
      if (v == nullptr) continue;
      auto keys = targets_.find(Key(r));
      if (keys == targets_.end()) {
        // No key set: a target whose input was missing is noted for LintTable's warning; a target
        // that could not be resolved is skipped silently.
        if (missing_.count(r.target) > 0) unchecked.insert(r.target);
        continue;
      }
      // The index cannot be negative here, since value() has returned a member of that name.
      const ColumnSpec& c = table.columns[static_cast<size_t>(table.MemberIndex(r.member))];
      // In a single value whose column defaults to 0, a 0 means no reference. With keys 3 and 7,
      // such a member may hold 0, 3 or 7, and 5 is reported. In an array this does not apply: the
      // 0 in [0, 7] is reported unless a row has that key.
      const bool zeroIsNone = !v->is_array() && c.schema.defaultForm.kind == orm::DefaultForm::Kind::kInteger &&
                              c.schema.defaultForm.value == "0";
      auto check = [&](const orm::Json& e) {
        if (!e.is_number_integer()) return;
        const int64_t n = e.get<int64_t>();
        if ((n == 0 && zeroIsNone) || std::binary_search(keys->second.begin(), keys->second.end(), n)) return;
        add(Severity::kError, r.member,
            base::Sprintf("%d names no row of %s (by %s)", n, r.target, r.targetMember));
      };
      if (v->is_array()) {
        for (const orm::Json& e : *v) check(e);
      } else {
        check(*v);
      }
    }
  }

  void CheckScript(const TableSpec& table, const Value& value, const Add& add) {
    if (table.table != kScriptTable) return;
    const orm::Json* v = value(kScriptMember);
    if (v == nullptr || !v->is_string() || options_.stop.requested()) return;
    static constexpr const char* kFunctions[] = {"hookAction", "HookAction", "hookaction"};
    static constexpr const char* kStubs[] = {"useSkill", "switchPet"};
    // The budget is shared by the scripts of one run, not renewed per row. Once it is spent, each
    // further script gets a warning instead of being run.
    const auto left = options_.scriptsBudget - scriptsTime_;
    if (left <= std::chrono::milliseconds(0)) {
      add(Severity::kWarning, kScriptMember,
          base::Sprintf("not checked: the time for all scripts (%v) is spent", options_.scriptsBudget));
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    // A script gets the smaller of its own limit and what is left for all: with 10 s in total, 9.5
    // s spent and 2 s per script, it gets 0.5 s.
    const script::DefineCheck check = script::CheckDefines(v->get_ref<const std::string&>(), "boss_hook_action.js",
                                                           kFunctions, kStubs, std::min(options_.scriptBudget, left));
    scriptsTime_ += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    switch (check.outcome) {
      case script::DefineCheck::Outcome::kCompile:
        add(Severity::kError, kScriptMember, base::Sprintf("compile boss script: %v", check.error));
        break;
      case script::DefineCheck::Outcome::kRun:
        add(Severity::kError, kScriptMember, base::Sprintf("run boss script: %v", check.error));
        break;
      case script::DefineCheck::Outcome::kNotFound:
        add(Severity::kError, kScriptMember, "boss script function not found: hookAction");
        break;
      // Any outcome not named above gives no finding.
      default: break;
    }
  }

  Source& source_;
  Report& report_;
  const LintOptions& options_;
  // Sorted keys by Key(). An empty set differs from no entry: empty means the target gave no keys,
  // so a reference to it is an error, while no entry leaves the reference unchecked.
  std::map<std::string, KeySet> targets_;
  // Holds table names, not Key() strings, as the warning is about the file and not the member.
  std::set<std::string> missing_;
  std::string folder_;
  std::chrono::milliseconds scriptsTime_{0};  // spent on boss scripts so far
};

// Lints `selected` from `source`.
LintCounts Run(Source& source, const std::string& folder, const std::vector<const TableSpec*>& selected,
               const std::vector<TableSpec>& all, const LintOptions& options, Report& report) {
  Linter linter(source, report, options, folder);
  linter.CollectTargets(all, selected);
  for (const TableSpec* t : selected) {
    // After a stop the remaining tables are skipped; both callers then return the stop, so partial
    // counts do not get out.
    if (options.stop.requested()) break;
    linter.LintTable(*t);
  }
  return report.counts();
}

std::string Nullable(const std::string& text) {
  if (text.empty()) return "null";
  std::string out;
  // The assignment replaces whatever was appended before the failure. The replace handler writes
  // U+FFFD for invalid UTF-8, where the default handler would throw.
  if (!AppendJSONString(out, text)) out = orm::Json(text).dump(-1, ' ', false, orm::Json::error_handler_t::replace);
  return out;
}

}  // namespace

// The id names the row if there is one, otherwise its position does: "error: T id=7 m: message",
// or "warning: T: message" for a finding about the whole table.
std::string FindingText(const Finding& f) {
  std::string where = f.table;
  if (f.id) where += base::Sprintf(" id=%d", *f.id);
  if (!f.id && f.row) where += base::Sprintf(" row=%d", *f.row);
  if (!f.member.empty()) where += " " + f.member;
  return std::string(f.severity == Severity::kError ? "error" : "warning") + ": " + where + ": " + f.message;
}

// Writes the same keys in the same order for any finding, with null for what is not known. As in
// the text form, row is given only when there is no id, and a line of 0 means unknown.
std::string FindingJSON(const Finding& f) {
  std::string line = "{\"severity\":\"" + std::string(f.severity == Severity::kError ? "error" : "warning") +
                     "\",\"table\":" + Nullable(f.table);
  line += ",\"id\":" + (f.id ? std::to_string(*f.id) : "null");
  line += ",\"row\":" + (!f.id && f.row ? std::to_string(*f.row) : "null");
  line += ",\"member\":" + Nullable(f.member);
  line += ",\"message\":" + Nullable(f.message);
  line += ",\"file\":" + Nullable(f.file);
  line += ",\"line\":" + (f.line > 0 ? std::to_string(f.line) : "null") + "}";
  return line;
}

LintInputs FolderInputs(const std::string& dir) {
  return {dir, [dir](const TableSpec& table) -> std::optional<RowInput> {
            const std::string path = dir + "/" + table.FileName();
            struct stat st{};
            // lstat does not follow links, so a dangling link counts as there and its failure to
            // open is reported with the reason, rather than as a missing file.
            if (lstat(path.c_str(), &st) != 0) return std::nullopt;
            return RowInput::File(path);
          }};
}

// The bytes are looked up by table name, not file name; the folder serves only to form the names
// shown. The shared pointers in the closure keep the bytes alive as long as the inputs.
LintInputs MemoryInputs(std::string folder, std::map<std::string, std::shared_ptr<const std::string>> bytes) {
  return {folder, [folder, bytes = std::move(bytes)](const TableSpec& table) -> std::optional<RowInput> {
            auto it = bytes.find(table.table);
            if (it == bytes.end()) return std::nullopt;
            return RowInput::Memory(folder + "/" + table.FileName(), it->second);
          }};
}

base::Result<LintCounts> LintRows(const std::vector<const TableSpec*>& selected, const std::vector<TableSpec>& all,
                                  const LintInputs& inputs, const LintOptions& options, const FindingSink& sink) {
  Report report(sink);
  InputSource source(inputs, options.stop);
  Run(source, inputs.folder, selected, all, options, report);
  // An unreadable input is a finding, so a stop is the only error returned. Findings made before
  // it have already reached the sink.
  if (base::Error stop = options.stop.Error()) return stop;
  return report.counts();
}

base::Result<LintCounts> LintDatabase(const std::vector<const TableSpec*>& selected, const std::vector<TableSpec>& all,
                                      const std::vector<GroupTables>& groups, const LintOptions& options,
                                      const FindingSink& sink) {
  Report report(sink);
  DatabaseSource db(options.stop);
  // One snapshot per group, all open while the tables are linted.
  std::function<base::Error(size_t)> open = [&](size_t g) -> base::Error {
    // The transactions nest instead of following one another: for groups A and B, open(0) begins
    // A, open(1) begins B inside it, and open(2) lints while both are open. A reference can thus
    // be checked against a table of another group.
    if (g == groups.size()) {
      Run(db, "", selected, all, options, report);
      // Passed out through the enclosing callbacks, so that each Transact sees its body fail.
      return db.failure;
    }
    return groups[g].db->Transact([&](orm::Tx& tx) -> base::Error {
      if (base::Error e = BeginSnapshot(tx, "lint snapshot")) return e;
      for (const TableSpec* t : groups[g].tables) db.tx[t->group] = &tx;
      return open(g + 1);
    });
  };
  base::Error e = open(0);
  // Comes before the other error, because a stop can itself show up as a failed read.
  if (base::Error stop = options.stop.Error()) return stop;
  if (e) return base::Errorf("lint the database: %w", e);
  return report.counts();
}

}  // namespace configdata
