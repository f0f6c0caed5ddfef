/*
 * Reads tables through COPY and turns each row into a line of JSON, for files or for memory.
 * ReadTableRows produces the rows, WriteTableForm adds the array's brackets and separators and
 * hands on large pieces, and ExportTable and WriteTable supply the place those pieces go.
 * ExportFiles and ReadSnapshot open the transactions and call BeginSnapshot first in each.
 * ExportFiles finishes all temporary files before it renames the first.
 */
#include "modules/config/data/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "modules/config/data/release.h"
#include "modules/config/data/stored_table.h"
#include "modules/config/data/text_forms.h"
#include "platform/base/format.h"
#include "platform/orm/ddl.h"

namespace configdata {
namespace {

// A piece is handed on once it reaches this size, so it can exceed it by part of the last row.
constexpr size_t kPieceBytes = size_t{1} << 20;

// A table's file being written under its temporary name.
struct PendingFile {
  // Empty until the file exists; the cleanup in ExportFiles relies on that.
  std::string temp;
  std::string target;
};

// Creates only the last folder of the path: a missing parent makes mkdir fail. A link to a folder
// is accepted, since stat follows it.
base::Error PrepareDir(const std::string& dir) {
  struct stat st{};
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Errorf("%s: is not a folder", dir);
    return {};
  }
  if (errno != ENOENT) return base::Errorf("%s: %s", dir, std::strerror(errno));
  if (mkdir(dir.c_str(), 0700) != 0) return base::Errorf("%s: cannot create the folder: %s", dir, std::strerror(errno));
  return {};
}

// Writes the rows of `table` to a new temporary file in `dir`.
base::Error WriteTable(orm::Tx& tx, const TableSpec& table, const std::string& dir, PendingFile* file,
                       size_t* count, const Stop& stop) {
  std::string name = dir + "/." + table.FileName() + ".XXXXXX";
  const int fd = mkstemp(name.data());  // mode 0600
  if (fd < 0) return base::Errorf("%s: cannot create a file: %s", dir, std::strerror(errno));
  // Recorded before the first write, so that the caller can remove the file when a later step
  // fails. mkstemp has by now replaced the X's in `name`.
  file->temp = name;
  file->target = dir + "/" + table.FileName();
  int writeErrno = 0;
  auto write = [&](std::string_view bytes) -> base::Error {
    // write may take only part of the bytes: of 1000 with 600 taken, the next round sends the
    // remaining 400. An interrupted call is repeated.
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeErrno = errno;
        return base::Errorf("%s: write failed: %s", file->target, std::strerror(writeErrno));
      }
      at += static_cast<size_t>(n);
    }
    return {};
  };
  auto rows = WriteTableForm(tx, table, write, stop);
  // Synced before the caller renames it, so the final name does not come to stand for data that is
  // not yet on disk.
  const bool synced = rows.ok() && fsync(fd) == 0;
  // Saved now because close may overwrite errno.
  if (rows.ok() && !synced) writeErrno = errno;
  // Closed on every path, also when reading the rows failed, so the descriptor does not leak.
  const bool closed = ::close(fd) == 0;
  if (!rows.ok()) return rows.error();
  if (!synced || !closed) return base::Errorf("%s: write failed: %s", file->target, std::strerror(writeErrno));
  *count = *rows;
  return {};
}

}  // namespace

base::Error BeginSnapshot(orm::Tx& tx, const std::string& name) {
  // Must come before any query of the transaction; the server refuses to change the isolation
  // level after one.
  if (base::Error e = tx.Exec({"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", name})) return e;
  return UseSessionSettings(tx);
}

// Columns are selected in the order of table.columns, which ReadTableRows relies on to match
// fields by position. The table needs at least one primary key column, since ORDER BY is always
// written.
std::string ExportQuery(const TableSpec& table) {
  std::string select;
  for (const ColumnSpec& c : table.columns) select += (select.empty() ? "" : ", ") + SelectExpression(c);
  std::string order;
  for (const std::string& k : table.schema.primaryKey) order += (order.empty() ? "" : ", ") + orm::QuoteIdent(k);
  return "SELECT " + select + " FROM " + orm::QuoteIdent(table.table) + " ORDER BY " + order;
}

// The text before each value is built once, not per row: for id and name it is {"id": and then
// ,"name": with the comma included.
RowJSONWriter::RowJSONWriter(const TableSpec& table) : table_(table), codec_(table) {
  for (const ColumnSpec& c : table.columns) {
    std::string p = prefixes_.empty() ? "{" : ",";
    AppendJSONString(p, c.member);
    prefixes_.push_back(p + ":");
  }
}

const std::string& RowJSONWriter::Row(const std::vector<std::optional<std::string>>& values) {
  line_.clear();
  for (size_t i = 0; i < values.size() && i < prefixes_.size(); ++i) {
    line_ += prefixes_[i];
    codec_.AppendJSONForm(table_.columns[i], values[i], line_);
  }
  line_ += "}";
  return line_;
}

base::Error ReadTableRows(orm::Tx& tx, const TableSpec& table,
                          const std::function<base::Error(const std::string& row)>& each) {
  // Only the error matters here: it ends the export before any row is read.
  if (auto columns = StoredColumns(tx, table); !columns.ok()) return columns.error();
  RowJSONWriter writer(table);
  std::vector<std::optional<std::string>> fields;
  return tx.CopyOut({ExportQuery(table), "export " + table.table}, [&](const std::string& row) -> base::Error {
    SplitCopyRow(row, fields);
    // Fields carry no names, so a differing count would put values under the wrong members.
    if (fields.size() != table.columns.size()) {
      return base::Errorf("%s: the server sent %d fields for %d columns", table.table, fields.size(),
                          table.columns.size());
    }
    return each(writer.Row(fields));
  });
}

base::Result<size_t> WriteTableForm(orm::Tx& tx, const TableSpec& table,
                                    const std::function<base::Error(std::string_view bytes)>& out, const Stop& stop) {
  std::string piece = "[";
  size_t count = 0;
  base::Error err = ReadTableRows(tx, table, [&](const std::string& row) -> base::Error {
    if (base::Error e = stop.Error()) return e;
    // The separator goes before a row, so no row needs to know whether it is the last. `count`
    // runs on across pieces, so a new piece still starts with the comma.
    piece += count++ == 0 ? "\n" : ",\n";
    piece += row;
    if (piece.size() < kPieceBytes) return {};
    base::Error e = out(piece);
    piece.clear();
    return e;
  });
  if (err) return err;
  // An empty table gives "[" and "]", each row otherwise ends up on its own line. What is left
  // goes out even when the last row has just emptied `piece`.
  piece += count == 0 ? "]\n" : "\n]\n";
  if (base::Error e = out(piece)) return e;
  return count;
}

base::Result<std::string> ExportTable(orm::Tx& tx, const TableSpec& table, size_t* rows, const Stop& stop) {
  std::string bytes;
  auto count = WriteTableForm(tx, table, [&](std::string_view piece) -> base::Error {
    bytes.append(piece);
    return {};
  }, stop);
  if (!count.ok()) return count.error();
  if (rows != nullptr) *rows = *count;
  return bytes;
}

base::Result<std::vector<ExportedFile>> ExportFiles(const std::string& dir, const std::vector<GroupTables>& groups,
                                                    const Stop& stop) {
  if (base::Error err = PrepareDir(dir)) return err;
  std::vector<PendingFile> files;
  std::vector<ExportedFile> written;
  base::Error failure;
  for (const GroupTables& group : groups) {
    failure = group.db->Transact([&](orm::Tx& tx) -> base::Error {
      if (base::Error e = BeginSnapshot(tx, "export snapshot")) return e;
      for (const TableSpec* table : group.tables) {
        // Added before WriteTable runs, so a file left half written is in the list that the
        // cleanup walks.
        files.emplace_back();
        size_t count = 0;
        if (base::Error e = WriteTable(tx, *table, dir, &files.back(), &count, stop)) return e;
        written.push_back({table, files.back().target, count});
      }
      return {};
    });
    if (failure) break;
  }
  // All targets are checked before the first rename, so a folder in the place of the last table
  // stops the export before any file is replaced. lstat does not follow links: a link to a folder
  // passes, and rename replaces the link itself.
  for (const PendingFile& f : files) {
    struct stat st{};
    if (!failure && lstat(f.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      failure = base::Errorf("%s: is a folder; the table's file cannot take its place", f.target);
    }
  }
  for (const PendingFile& f : files) {
    if (!failure && rename(f.temp.c_str(), f.target.c_str()) != 0) {
      failure = base::Errorf("%s: cannot put the file in place: %s", f.target, std::strerror(errno));
    }
  }
  if (failure) {
    for (const PendingFile& f : files) {
      // An empty name means that no temporary file was created for this entry.
      if (!f.temp.empty()) unlink(f.temp.c_str());
    }
    return failure;
  }
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    // The renames are entries of the folder, so it is synced as well as the files. The outcome
    // does not change the result.
    fsync(d);
    ::close(d);
  }
  return written;
}

base::Result<Snapshot> ReadSnapshot(orm::DB& db, const std::vector<const TableSpec*>& tables, const Stop& stop) {
  Snapshot snapshot;
  base::Error err = db.Transact([&](orm::Tx& tx) -> base::Error {
    // Starts from empty whenever the body runs, so a repeated run would not add the tables twice.
    snapshot = {};
    if (base::Error e = BeginSnapshot(tx, "snapshot")) return e;
    // Read in the same transaction as the tables, so the release number and the bytes belong to
    // one state of the database.
    auto release = CurrentRelease(tx);
    if (!release.ok()) return release.error();
    snapshot.release = *release;
    for (const TableSpec* table : tables) {
      SnapshotTable& t = snapshot.tables.emplace_back();
      t.table = table;
      auto bytes = ExportTable(tx, *table, &t.rows, stop);
      if (!bytes.ok()) return bytes.error();
      t.bytes = std::move(*bytes);
    }
    return {};
  });
  if (err) return err;
  return snapshot;
}

}  // namespace configdata
