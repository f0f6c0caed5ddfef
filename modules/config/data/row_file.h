// Reading a table's file: a JSON array of row objects, read as a stream (RapidJSON's SAX
// reader), so memory stays the same whatever the size of the file.
//
// Files come from outside and are held to limits, each fault an error naming the file:
//   - the path must name a regular file: a symbolic link, a folder, a device or a pipe is
//     refused before anything is read; a file larger than kMaxFileBytes likewise;
//   - the text must be JSON (UTF-8, no raw control characters in strings, numbers a double
//     can hold: 1e400 is refused) holding one array; anything after it is a fault;
//   - a row may take at most kMaxRowBytes of text, and values may nest at most kMaxDepth
//     levels below the array (a row is level 2; a list in a row, 3; a nested record's list,
//     4), so no single value can grow memory without bound.
// A fault of the file ends the reading. Faults of one row (a member given twice, an unknown
// member, an element that is no object) are handed over with the row in `problems`, and the
// reading goes on, so that all of them can be listed.
//
// Not thread-safe; one reader per file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/orm/field_codec.h"
#include "modules/config/data/stop.h"
#include "modules/config/data/tables.h"

namespace configdata {

inline constexpr uint64_t kMaxFileBytes = uint64_t{512} << 20;
inline constexpr uint64_t kMaxRowBytes = uint64_t{1} << 20;
inline constexpr int kMaxDepth = 6;

struct FileRow {
  size_t index = 0;                 // the row's position in the array, from 0
  size_t line = 0;                  // the line where it starts, from 1
  uint64_t offset = 0;              // the byte where it starts (its opening brace)
  std::optional<int64_t> id;        // its id, when that member is a whole number
  bool object = true;               // false: the element is no object (a problem says so)
  std::vector<std::optional<orm::Json>> values;  // per column of the table: the value, or nothing when absent
  std::vector<std::string> problems;             // "member \"x\" given twice", ...

  // "row 3 (id 17)" / "row 3": the row as messages name it.
  std::string Name() const;
};

// One table's file, open for reading.
class RowFile {
 public:
  // Opens `path` after checking that it is a regular file within kMaxFileBytes.
  static base::Result<std::unique_ptr<RowFile>> Open(const std::string& path);
  ~RowFile();
  RowFile(const RowFile&) = delete;
  RowFile& operator=(const RowFile&) = delete;

  // Reads the rows of `table` in file order, handing each complete row to `each` (which may
  // keep nothing of it after returning). Returns the fault that ended the reading, naming the
  // file ("PATH:LINE: ..."), or no error once the whole array was read.
  // A requested `stop` ends the reading at the next row with its error.
  base::Error ReadAll(const TableSpec& table, const std::function<void(FileRow&)>& each, const Stop& stop = {});
  // Reads the one row that ReadAll reported at `offset`, as row `index` on line `line`.
  base::Error ReadAt(const TableSpec& table, uint64_t offset, size_t index, size_t line,
                     const std::function<void(FileRow&)>& each, const Stop& stop = {});
  const std::string& path() const { return path_; }

 private:
  RowFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// RowFile::Open, then ReadAll.
base::Error ReadRows(const std::string& path, const TableSpec& table, const std::function<void(FileRow&)>& each,
                     const Stop& stop = {});

}  // namespace configdata
