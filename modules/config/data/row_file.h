// Reading a table's rows: a JSON array of row objects, the table's file form, from a file or
// from bytes in memory (a request's body), read as a stream (RapidJSON's SAX reader), so that
// memory stays the same whatever the size of the input.
//
// Inputs come from outside and are held to limits, each fault an error naming the source:
//   - a file's path must name a regular file: a symbolic link, a folder, a device or a pipe is
//     refused before anything is read; a file (or bytes in memory) larger than kMaxFileBytes
//     likewise;
//   - the text must be JSON (UTF-8, no raw control characters in strings, numbers a double
//     can hold: 1e400 is refused) holding one array; anything after it is a fault;
//   - a row may take at most kMaxRowBytes of text, and values may nest at most kMaxDepth
//     levels below the array (a row is level 2; a list in a row, 3; a nested record's list,
//     4), so no single value can grow memory without bound.
// A fault of the input ends the reading. Faults of one row (a member given twice, an unknown
// member, an element that is no object) are handed over with the row in `problems`, and the
// reading goes on, so that all of them can be listed (row_check.h checks the values).
//
// RowFromJSON makes the same row of a JSON object already parsed (one row of a change list),
// with the same problems, so that rows given one at a time are checked alike.
//
// Not thread-safe; one reader per input. RowInput is a plain value (its bytes are shared).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/config/data/stop.h"
#include "modules/config/data/tables.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/orm/field_codec.h"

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

// A fault of an input as a whole: where (the line, from 1; 0: none) and why. The error text
// of a reading is "SOURCE:LINE: REASON" (or "SOURCE: REASON").
struct ReadFault {
  size_t line = 0;
  std::string reason;
};

class RowFile;

// Where one table's rows come from: a file, or the file form's bytes in memory under a name
// that faults give as their source.
class RowInput {
 public:
  RowInput() = default;
  static RowInput File(std::string path);
  static RowInput Memory(std::string name, std::shared_ptr<const std::string> bytes);

  const std::string& name() const { return name_; }
  bool memory() const { return bytes_ != nullptr; }
  // Opens it for reading (a file: checked to be a regular file within kMaxFileBytes; bytes:
  // within kMaxFileBytes). On failure, nothing and `*fault` says why.
  std::unique_ptr<RowFile> Open(ReadFault* fault) const;

 private:
  std::string name_;
  std::shared_ptr<const std::string> bytes_;
};

// One table's input, open for reading.
class RowFile {
 public:
  // Opens the file `path` after checking that it is a regular file within kMaxFileBytes.
  static base::Result<std::unique_ptr<RowFile>> Open(const std::string& path);
  ~RowFile();
  RowFile(const RowFile&) = delete;
  RowFile& operator=(const RowFile&) = delete;

  // Reads the rows of `table` in order, handing each complete row to `each` (which may keep
  // nothing of it after returning). Returns the fault that ended the reading, naming the
  // source ("PATH:LINE: ..."; fault() has its parts), or no error once the whole array was
  // read. A requested `stop` ends the reading at the next row with its error.
  base::Error ReadAll(const TableSpec& table, const std::function<void(FileRow&)>& each, const Stop& stop = {});
  // Reads the one row that ReadAll reported at `offset`, as row `index` on line `line`.
  base::Error ReadAt(const TableSpec& table, uint64_t offset, size_t index, size_t line,
                     const std::function<void(FileRow&)>& each, const Stop& stop = {});
  const std::string& path() const { return name_; }
  // The last reading's fault, when it failed.
  const ReadFault& fault() const { return fault_; }

  // The input's bytes from `offset` into `buf` (at most `n`): how many, 0 at the end, -1 with
  // errno on failure.
  ssize_t Read(char* buf, size_t n, uint64_t offset) const;

 private:
  friend class RowInput;
  RowFile(std::string name, int fd, std::shared_ptr<const std::string> bytes)
      : name_(std::move(name)), fd_(fd), bytes_(std::move(bytes)) {}
  base::Error Failed(ReadFault fault);

  std::string name_;
  int fd_;                                    // a file; -1 for bytes
  std::shared_ptr<const std::string> bytes_;  // bytes in memory
  ReadFault fault_;
};

// RowFile::Open, then ReadAll.
base::Error ReadRows(const std::string& path, const TableSpec& table, const std::function<void(FileRow&)>& each,
                     const Stop& stop = {});

// The row of `table` that the JSON value `value` gives, as row `index` of a source: its values
// by member, its id, and the problems the reader would find (an element that is no object, an
// unknown member, a member that is no column). Nesting deeper than kMaxDepth (the row being
// level 2) is a problem too. Values are copied.
FileRow RowFromJSON(const TableSpec& table, const orm::Json& value, size_t index = 0);

}  // namespace configdata
