#include "modules/config/data/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/format.h"
#include "platform/orm/ddl.h"
#include "modules/config/data/stored_table.h"
#include "modules/config/data/text_forms.h"
#include "modules/config/data/values.h"

namespace configdata {
namespace {

// A table's file being written under its temporary name.
struct PendingFile {
  std::string temp;
  std::string target;
};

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
  file->temp = name;
  file->target = dir + "/" + table.FileName();
  FILE* out = fdopen(fd, "w");
  if (out == nullptr) {
    ::close(fd);
    return base::Errorf("%s: %s", name, std::strerror(errno));
  }
  static char buffer[1 << 20];
  setvbuf(out, buffer, _IOFBF, sizeof buffer);
  *count = 0;
  bool ok = std::fputs("[", out) >= 0;
  base::Error err = ReadTableRows(tx, table, [&](const std::string& row) -> base::Error {
    if (base::Error e = stop.Error()) return e;
    ok = ok && std::fputs(*count == 0 ? "\n" : ",\n", out) >= 0 &&
         std::fwrite(row.data(), 1, row.size(), out) == row.size();
    ++*count;
    return ok ? base::Error() : base::Errorf("%s: write failed: %s", file->target, std::strerror(errno));
  });
  ok = ok && std::fputs(*count == 0 ? "]\n" : "\n]\n", out) >= 0 && std::fflush(out) == 0 && fsync(fd) == 0;
  const int writeErrno = errno;
  if (std::fclose(out) != 0) ok = false;
  if (err) return err;
  if (!ok) return base::Errorf("%s: write failed: %s", file->target, std::strerror(writeErrno));
  return {};
}

}  // namespace

std::string ExportQuery(const TableSpec& table) {
  std::string select;
  for (const ColumnSpec& c : table.columns) select += (select.empty() ? "" : ", ") + SelectExpression(c);
  std::string order;
  for (const std::string& k : table.schema.primaryKey) order += (order.empty() ? "" : ", ") + orm::QuoteIdent(k);
  return "SELECT " + select + " FROM " + orm::QuoteIdent(table.table) + " ORDER BY " + order;
}

base::Error ReadTableRows(orm::Tx& tx, const TableSpec& table,
                          const std::function<base::Error(const std::string& row)>& each) {
  if (auto columns = StoredColumns(tx, table); !columns.ok()) return columns.error();
  std::vector<std::string> prefixes;
  for (const ColumnSpec& c : table.columns) {
    std::string p = prefixes.empty() ? "{" : ",";
    AppendJSONString(p, c.member);
    prefixes.push_back(p + ":");
  }
  Codec codec(table);
  std::vector<std::optional<std::string>> fields;
  std::string line;
  return tx.CopyOut({ExportQuery(table), "export " + table.table}, [&](const std::string& row) -> base::Error {
    SplitCopyRow(row, fields);
    if (fields.size() != table.columns.size()) {
      return base::Errorf("%s: the server sent %d fields for %d columns", table.table, fields.size(),
                          table.columns.size());
    }
    line.clear();
    for (size_t i = 0; i < fields.size(); ++i) {
      line += prefixes[i];
      codec.AppendJSONForm(table.columns[i], fields[i], line);
    }
    line += "}";
    return each(line);
  });
}

base::Error Export(const std::string& dir, const std::vector<GroupTables>& groups, FILE* report, const Stop& stop) {
  if (base::Error err = PrepareDir(dir)) return err;
  std::vector<PendingFile> files;
  std::vector<std::string> lines;
  base::Error failure;
  for (const GroupTables& group : groups) {
    failure = group.db->Transact([&](orm::Tx& tx) -> base::Error {
      if (base::Error e = tx.Exec({"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", "export snapshot"})) {
        return e;
      }
      if (base::Error e = UseSessionSettings(tx)) return e;
      for (const TableSpec* table : group.tables) {
        files.emplace_back();
        size_t count = 0;
        if (base::Error e = WriteTable(tx, *table, dir, &files.back(), &count, stop)) return e;
        lines.push_back(base::Sprintf("%s: %d %s", table->FileName(), count, count == 1 ? "row" : "rows"));
      }
      return {};
    });
    if (failure) break;
  }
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
      if (!f.temp.empty()) unlink(f.temp.c_str());
    }
    return failure;
  }
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    fsync(d);
    ::close(d);
  }
  for (const std::string& l : lines) std::fprintf(report, "%s\n", l.c_str());
  return {};
}

}  // namespace configdata
