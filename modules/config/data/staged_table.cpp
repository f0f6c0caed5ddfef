/*
 * Builds and runs the SQL that carries one table's imported rows from a temporary stage table into
 * the real one. Prepare makes the stage; once its rows are loaded and carry an op, Complete fills
 * in the values they left out, CheckUnique looks for keys that would collide, ReadChanges streams
 * the plan to a sink, WriteHistory records the rows before and after, and Apply writes them. The
 * functions share a Staged, which holds the stage's name, the stored columns and the counts that
 * decide which statements are run at all. WriteHistory has to run before Apply, since it takes the
 * old rows from the table itself. Faults in the schema or the data go to the fault list, while the
 * returned error is for statements or steps that failed.
 */
#include "modules/config/data/staged_table.h"

#include <algorithm>

#include "modules/config/data/export.h"
#include "modules/config/data/release.h"
#include "modules/config/data/release_tables.h"
#include "modules/config/data/stored_table.h"
#include "modules/config/data/text_forms.h"
#include "modules/config/data/values.h"
#include "platform/base/format.h"
#include "platform/orm/ddl.h"

namespace configdata {
namespace {

constexpr int kRowsPerFault = 10;  // the most rows one fault found in the database lists

std::string Q(std::string_view name) { return orm::QuoteIdent(name); }

// A table's fault (no source, no row): the sentence says it all.
Fault TableFault(const TableSpec& spec, std::string reason) {
  Fault f;
  f.table = spec.table;
  f.reason = std::move(reason);
  return f;
}

// The rows of a fault from "2:1:4,5:4:7" (index:id:line, ...).
std::vector<FaultRow> RowList(const std::string& agg) {
  std::vector<FaultRow> out;
  size_t at = 0;
  while (at < agg.size()) {
    size_t comma = agg.find(',', at);
    // The last item has no comma after it, so the end of the text stands in for one; the position
    // then moves past the end and the loop stops. An empty text gives no rows.
    if (comma == std::string::npos) comma = agg.size();
    const std::string item = agg.substr(at, comma - at);
    const size_t a = item.find(':'), b = item.rfind(':');
    FaultRow r;
    r.index = std::strtoull(item.substr(0, a).c_str(), nullptr, 10);
    r.id = std::strtoll(item.substr(a + 1, b - a - 1).c_str(), nullptr, 10);
    r.line = std::strtoull(item.substr(b + 1).c_str(), nullptr, 10);
    out.push_back(r);
    at = comma + 1;
  }
  return out;
}

// The JSON form of a key's values, for messages: 5001, "ABC", (1, 7).
std::string KeyText(Codec& codec, const TableSpec& spec, const std::vector<size_t>& key, const orm::Row& row,
                    size_t first) {
  // The key's values lie side by side in the row, in key order, from position `first` on.
  // CheckUnique passes 1 or 3, depending on how many fields its query selects before them. A
  // secret column's value is replaced, so that it does not reach a message.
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

}  // namespace

std::string Staged::Table() const { return Q(spec->table); }
std::string Staged::Col(size_t i, const char* alias) const {
  return std::string(alias) + "." + Q(spec->columns[i].column);
}
std::string Staged::Id(const char* alias) const { return std::string(alias) + "." + Q("id"); }
std::string Staged::Op(const char* alias) const { return std::string(alias) + "." + Q(kOpColumn); }
std::string Staged::Present(size_t i) const {
  // The alias is fixed, so a statement that uses this test must call the stage "s".
  return base::Sprintf("(s.%s & %d) <> 0", Q(kPresentColumn), static_cast<int64_t>(Bit(i)));
}

orm::CopyInto Staged::StageTarget() const {
  // The temporary table comes first in the search path, so its plain name finds it.
  orm::CopyInto target{"import_" + spec->table, {}, "import stage " + spec->table};
  for (const ColumnSpec& c : spec->columns) target.columns.push_back(c.column);
  // The bookkeeping columns follow the table's own, so a row copied into the stage must give its
  // fields in exactly this order.
  target.columns.insert(target.columns.end(), {kRowColumn, kLineColumn, kPresentColumn, kOpColumn, kChangedColumn});
  return target;
}

// Only declared columns are named, so in rows copied straight into the table a stored column the
// record does not declare takes its default.
orm::CopyInto Staged::TableTarget() const {
  orm::CopyInto target{spec->table, {}, "import insert " + spec->table};
  for (const ColumnSpec& c : spec->columns) target.columns.push_back(c.column);
  return target;
}

// A schema fault is put on the fault list and the function returns no error, though no stage was
// created. A caller must therefore look at the faults, not just at the result, before using the
// stage.
base::Error Prepare(orm::Tx& tx, ImportContext& cx, Staged& s) {
  const TableSpec& spec = *s.spec;
  s.stage = "pg_temp." + Q("import_" + spec.table);
  s.absent.assign(spec.columns.size(), 0);
  auto stored = StoredColumns(tx, spec);
  if (!stored.ok()) {
    cx.faults->Add(TableFault(spec, stored.error().Message()));
    return {};
  }
  if (base::Error err = CheckUniqueIndexes(tx, spec)) {
    cx.faults->Add(TableFault(spec, err.Message()));
    return {};
  }
  s.stored = std::move(*stored);
  std::string alter;
  // LIKE copies the NOT NULL constraints, but a staged row may lack values until Complete supplies
  // them. The constraint is dropped for the stored columns, undeclared ones included.
  for (const std::string& c : s.stored) alter += "ALTER COLUMN " + Q(c) + " DROP NOT NULL, ";
  alter += "ADD COLUMN " + Q(kRowColumn) + " integer, ADD COLUMN " + Q(kLineColumn) + " integer, ADD COLUMN " +
           Q(kPresentColumn) + " bigint, ADD COLUMN " + Q(kOpColumn) + " \"char\", ADD COLUMN " + Q(kChangedColumn) +
           " bigint";
  const std::string name = "import " + spec.table;
  // INCLUDING DEFAULTS is what lets Complete write DEFAULT in the stage and get the table's own
  // default. The stage goes away with the transaction.
  if (base::Error e = tx.Exec(
          {"CREATE TEMP TABLE " + s.stage + " (LIKE " + s.Table() + " INCLUDING DEFAULTS) ON COMMIT DROP", name})) {
    return e;
  }
  return tx.Exec({"ALTER TABLE " + s.stage + " " + alter, name});
}

// Needs the ops, the presence bits and the counts to be in place. New rows take one statement per
// column, because SQL allows DEFAULT only as a whole assigned value, not inside a CASE. Changed
// rows take a single statement with all their assignments, joined to the stored rows by id.
base::Error Complete(orm::Tx& tx, const ImportContext& cx, Staged& s) {
  const TableSpec& spec = *s.spec;
  const std::string name = "import " + spec.table;
  const orm::Params now{cx.now};
  const std::string inserted = s.Op("s") + " = '" + kOpInsert + "'";
  std::string fromStored;
  for (size_t i = 0; i < spec.columns.size(); ++i) {
    // Zero means that no row left this column out, so it needs no statement.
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
    // Apply deletes a changed row and inserts it again from the stage. Without this, an undeclared
    // column would lose its stored value and come back with what the stage held, such as its
    // default.
    if (spec.ColumnIndex(c) < 0) fromStored += (fromStored.empty() ? "" : ", ") + Q(c) + " = r." + Q(c);
  }
  if (fromStored.empty() || s.counts.updates == 0) return {};
  // PostgreSQL refuses a parameter that the statement does not mention, so the time is bound only
  // when an assignment uses it.
  const bool usesNow = fromStored.find("$1") != std::string::npos;
  return tx.Exec({"UPDATE " + s.stage + " s SET " + fromStored + " FROM " + s.Table() + " r WHERE " + s.Id("r") +
                      " = " + s.Id("s") + " AND " + s.Op("s") + " = '" + kOpUpdate + "'",
                  name},
                 usesNow ? now : orm::Params{});
}

// Runs two queries per unique key: one for staged rows that share a key, one for staged rows whose
// key a stored row already holds. It relies on Complete having run, since a key column may be
// among the values left out.
base::Error CheckUnique(orm::Tx& tx, ImportContext& cx, Staged& s) {
  const TableSpec& spec = *s.spec;
  const std::string name = "import check " + spec.table;
  // Autovacuum does not analyze temporary tables, so without this the planner would have no
  // statistics for the joins below.
  if (base::Error e = tx.Exec({"ANALYZE " + s.stage, name})) return e;
  // One more than is reported: with 10 to report, an eleventh result shows that there are others,
  // which `listed` then notes as uncounted.
  const std::string limit = " LIMIT " + std::to_string(kRowsPerFault + 1);
  // Only rows about to be inserted or updated can bring a key into the table.
  const std::string written = s.Op("s") + " IN ('" + kOpInsert + "', '" + kOpUpdate + "')";
  // The index:id:line form that RowList takes apart.
  const std::string rowOf = "s." + Q(kRowColumn) + "::text || ':' || s." + Q("id") + "::text || ':' || s." +
                            Q(kLineColumn) + "::text";
  Codec codec(spec);
  auto listed = [&](const std::vector<orm::Row>& rows) {
    if (rows.size() > static_cast<size_t>(kRowsPerFault)) cx.faults->AddUncounted();
  };
  auto fault = [&](const std::string& rows, const std::string& members, std::string reason) {
    Fault f;
    f.table = spec.table;
    f.source = s.input.name();
    f.rows = RowList(rows);
    f.member = members;
    f.reason = std::move(reason);
    cx.faults->Add(std::move(f));
  };
  for (const std::vector<size_t>& key : spec.uniqueKeys) {
    std::string cols, notNull, exprs, join, members;
    for (size_t k : key) {
      cols += (cols.empty() ? "" : ", ") + s.Col(k, "s");
      // GROUP BY puts nulls together, while a unique index by default lets them repeat, so rows
      // with a null in the key are left out. The join of the second query needs no such test, as
      // "=" never matches a null.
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
      fault(r[0].value_or(""), members,
            base::Sprintf("%s is in more than one row (a unique index)", KeyText(codec, spec, key, r, 1)));
    }
    listed(*twins);
    // A stored row that is itself updated or deleted does not count as a holder, because its old
    // key goes away. Say new id 5 takes "ABC", now held by id 9: if id 9 changes to "XYZ" there is
    // no fault, if it keeps "ABC" the query above has already found the pair, and if it is not
    // written at all the fault is given here.
    auto held = tx.Rows({"SELECT " + rowOf + ", r." + Q("id") + "::text, EXISTS (SELECT 1 FROM " + s.stage +
                             " k WHERE k." + Q("id") + " = r." + Q("id") + " AND " + s.Op("k") + " = '" + kOpKeep +
                             "')" + exprs + " FROM " + s.stage + " s JOIN " + s.Table() + " r ON " + join + " WHERE " +
                             written + " AND " + s.Id("r") + " <> " + s.Id("s") + " AND NOT EXISTS (SELECT 1 FROM " +
                             s.stage + " o WHERE o." + Q("id") + " = r." + Q("id") + " AND " + s.Op("o") + " IN ('" +
                             kOpUpdate + "', '" + kOpDelete + "')) ORDER BY s." + Q(kRowColumn) + limit,
                         name});
    if (!held.ok()) return held.error();
    for (size_t i = 0; i < held->size() && i < kRowsPerFault; ++i) {
      // Fields: the staged row, the holder's id, whether the holder is staged as kept ("t" is
      // PostgreSQL's text for true), then the key's values from 3 on.
      const orm::Row& r = (*held)[i];
      const bool kept = r[2] == std::optional<std::string>("t");
      fault(r[0].value_or(""), members,
            base::Sprintf("%s is held by id %s, %s", KeyText(codec, spec, key, r, 3), r[1].value_or(""),
                          kept ? "a row only the database has, which is kept (--prune deletes it)"
                               : "a row the file leaves as it is"));
    }
    listed(*held);
  }
  return {};
}

// Streams the stage in id order, so the plan is not held in memory. Each line has op, id and
// changed bits, then two fields per column: staged at 3 + 2i, stored at 4 + 2i.
base::Error ReadChanges(orm::Tx& tx, Staged& s, ChangeSink& sink) {
  const TableSpec& spec = *s.spec;
  // Per column: the staged value of a new row or a changed column, the stored value of a
  // deleted row or a changed column.
  std::string values;
  for (size_t i = 0; i < spec.columns.size(); ++i) {
    const std::string changed =
        base::Sprintf("(s.%s & %d) <> 0", Q(kChangedColumn), static_cast<int64_t>(Staged::Bit(i)));
    values += ", CASE WHEN " + s.Op("s") + " = '" + kOpInsert + "' OR " + changed + " THEN " +
              SelectExpression(spec.columns[i], "s") + " END, CASE WHEN " + s.Op("s") + " = '" + kOpDelete +
              "' OR " + changed + " THEN " + SelectExpression(spec.columns[i], "r") + " END";
  }
  // The join condition admits only updates and deletes, and being a LEFT JOIN it still returns
  // inserted and kept rows, with nothing from the table.
  const std::string query = "SELECT " + s.Op("s") + ", " + s.Id("s") + ", s." + Q(kChangedColumn) + values +
                            " FROM " + s.stage + " s LEFT JOIN " + s.Table() + " r ON " + s.Op("s") + " IN ('" +
                            kOpUpdate + "', '" + kOpDelete + "') AND " + s.Id("r") + " = " + s.Id("s") +
                            " ORDER BY " + s.Id("s");
  Codec codec(spec);
  RowJSONWriter writer(spec);
  std::vector<std::optional<std::string>> fields, row(spec.columns.size());
  // Reused for each line, so its contents hold only during the call to OnChange.
  Change change;
  base::Error err = tx.CopyOut({query, "import plan " + spec.table}, [&](const std::string& line) -> base::Error {
    SplitCopyRow(line, fields);
    // Four columns, for example, must give 3 + 2 * 4 = 11 fields. The test keeps the indexing
    // below within range.
    if (fields.size() != 3 + 2 * spec.columns.size() || !fields[0] || !fields[1] || fields[0]->empty()) {
      return base::Errorf("%s: unexpected plan row from the server", spec.table);
    }
    change.id = std::strtoll(fields[1]->c_str(), nullptr, 10);
    change.row.clear();
    change.columns.clear();
    const uint64_t changed = std::strtoull(fields[2].value_or("0").c_str(), nullptr, 10);
    switch ((*fields[0])[0]) {
      case kOpInsert:
      case kOpDelete: {
        const bool insert = (*fields[0])[0] == kOpInsert;
        change.op = insert ? ChangeOp::kInsert : ChangeOp::kDelete;
        // An insert takes the staged field and a delete the stored one: for column 2 that is field
        // 7 or field 8. The other of the two is null.
        for (size_t i = 0; i < spec.columns.size(); ++i) row[i] = std::move(fields[3 + 2 * i + (insert ? 0 : 1)]);
        change.row = writer.Row(row);
        break;
      }
      case kOpKeep: change.op = ChangeOp::kKeep; break;
      default:
        change.op = ChangeOp::kUpdate;
        for (size_t i = 0; i < spec.columns.size(); ++i) {
          // A field of an unchanged column is null because the query left it out, not because the
          // value is null, so the bit has to be tested first.
          if ((changed & Staged::Bit(i)) == 0) continue;
          ColumnChange c;
          c.column = i;
          codec.AppendJSONForm(spec.columns[i], fields[4 + 2 * i], c.before);
          codec.AppendJSONForm(spec.columns[i], fields[3 + 2 * i], c.after);
          change.columns.push_back(std::move(c));
        }
    }
    return sink.OnChange(spec, change);
  });
  // OnTable is called only after the whole plan was handed over without an error.
  if (err) return err;
  return sink.OnTable(spec, s.counts);
}

// Must run while the table still holds the old rows. Rows the merge copied straight into the table
// are not taken from the stage and are recorded by a second statement.
base::Error WriteHistory(orm::Tx& tx, Staged& s, int64_t release) {
  const TableSpec& spec = *s.spec;
  const std::string name = "release history " + spec.table;
  // Times in UTC, so that a row's JSON is always the same object (release.h).
  if (base::Error e = tx.Exec({kCompareSettings, name})) return e;
  // Both inserts below select their values in this column order, with $1 as the release and $2 as
  // the table's name.
  const std::string into = "INSERT INTO " + Q(kReleaseRowTable) + " (" + Q("release_id") + ", " + Q("table_name") +
                           ", " + Q("row_id") + ", " + Q("op") + ", " + Q("before") + ", " + Q("after") + ") ";
  const orm::Params params{std::to_string(release), spec.table};
  if (s.counts.changed()) {
    // An insert has no "before" and a delete no "after"; an update has both, the stored row and
    // the completed staged one.
    const std::string staged =
        into + "SELECT $1::bigint, $2, " + s.Id("s") + ", CASE " + s.Op("s") + " WHEN '" + kOpInsert +
        "' THEN 'insert' WHEN '" + kOpUpdate + "' THEN 'update' ELSE 'delete' END, CASE WHEN " + s.Op("s") + " <> '" +
        kOpInsert + "' THEN " + RowJSONExpression(spec, "r") + " END, CASE WHEN " + s.Op("s") + " <> '" + kOpDelete +
        "' THEN " + RowJSONExpression(spec, "s") + " END FROM " + s.stage +
        " s LEFT JOIN " + s.Table() + " r ON " + s.Op("s") + " IN ('" + kOpUpdate + "', '" + kOpDelete + "') AND " +
        s.Id("r") + " = " + s.Id("s") + " WHERE " + s.Op("s") + " IN ('" + kOpInsert + "', '" + kOpUpdate + "', '" +
        kOpDelete + "')";
    if (base::Error e = tx.Exec({staged, name}, params)) return e;
  }
  if (s.direct > 0) {
    // The rows the merge copied straight into the table are the ones its COPY wrote: all of
    // them, and nothing else yet, carry the transaction id of the savepoint it ran in.
    auto written = tx.Rows(
        {"WITH w AS (" + into + "SELECT $1::bigint, $2, t." + Q("id") + ", 'insert', NULL, " +
             RowJSONExpression(spec, "t") + " FROM " + s.Table() + " t WHERE t.xmin = (SELECT x.xmin FROM " + s.Table() +
             " x WHERE x." + Q("id") + " = $3) RETURNING 1) SELECT count(*) FROM w",
         name},
        {std::to_string(release), spec.table, std::to_string(s.firstDirect)});
    if (!written.ok()) return written.error();
    const std::string count = written->front()[0].value_or("");
    // Checks that the transaction id picked out exactly the copied rows. If the row with id
    // firstDirect were not found, the subquery would be null, nothing would match, and the count
    // of 0 would be refused here.
    if (count != std::to_string(s.direct)) {
      return base::Errorf("%s: the history found %s rows written straight into the table, not %d", spec.table, count,
                          s.direct);
    }
  }
  return UseSessionSettings(tx);
}

// An update is a delete followed by an insert of the whole staged row, so Complete must have run.
// Deleting first frees the unique keys: ids 1 and 2 can swap codes "A" and "B" without colliding
// halfway. The sequence only moves forward: with a last value of 40 and a largest id of 52 it is
// set to 52, so the next id is 53; with a last value of 60 it stays.
base::Error Apply(orm::Tx& tx, Staged& s) {
  const std::string name = "import apply " + s.spec->table;
  if (s.counts.updates + s.counts.deletes > 0) {
    if (base::Error e = tx.Exec({"DELETE FROM " + s.Table() + " r USING " + s.stage + " s WHERE " + s.Id("r") + " = " +
                                     s.Id("s") + " AND " + s.Op("s") + " IN ('" + kOpUpdate + "', '" + kOpDelete + "')",
                                 name})) {
      return e;
    }
  }
  // With deletes alone there is nothing to insert, and the largest id cannot have grown, so the
  // sequence is left alone too.
  if (s.counts.inserts + s.counts.updates == 0) return {};
  std::string cols;
  // Uses the stored columns rather than the declared ones, so that the undeclared values Complete
  // copied into the stage are written back.
  for (const std::string& c : s.stored) cols += (cols.empty() ? "" : ", ") + Q(c);
  if (base::Error e = tx.Exec({"INSERT INTO " + s.Table() + " (" + cols + ") SELECT " + cols + " FROM " + s.stage +
                                   " s WHERE " + s.Op("s") + " IN ('" + kOpInsert + "', '" + kOpUpdate + "')",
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

}  // namespace configdata
