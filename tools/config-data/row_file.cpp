#include "tools/config-data/row_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "platform/base/closest_name.h"
#include "platform/base/format.h"
#include "tools/config-data/interrupt.h"
#include "tools/config-data/values.h"

namespace configdata {
namespace {

// The file's bytes, read in blocks. The parser sees the end of input early when a row runs
// past kMaxRowBytes (counted from the last row boundary) or reading fails. Every byte of the
// file passes through Peek and Next, so both are kept to a compare or two.
class Source {
 public:
  static constexpr size_t kBlock = size_t{1} << 16;
  // Reads `fd` from byte `offset` on, `block` bytes at a time (at most kBlock).
  Source(int fd, uint64_t offset, size_t line, size_t block)
      : fd_(fd), base_(offset), mark_(offset), line_(line), block_(std::min(block, kBlock)) {}

  bool AtEnd() { return i_ >= stop_ && !More(); }
  // The parser reads a NUL as the end of the text; one in the file is remembered, to say so.
  char PeekChecked() {
    if (AtEnd()) return '\0';
    const char c = buf_[i_];
    if (c == '\0') nul_ = true;
    return c;
  }
  bool nul() const { return nul_; }
  void Next() {
    if (buf_[i_] == '\n') ++line_;
    ++i_;
  }
  // Passes a UTF-8 byte order mark at the start of the file.
  void SkipByteOrderMark() {
    for (unsigned char b : {0xEF, 0xBB, 0xBF}) {
      if (AtEnd() || static_cast<unsigned char>(buf_[i_]) != b) return;
      Next();
    }
  }
  // A row starts or ends here: the row limit counts from this point.
  void Mark() {
    mark_ = pos();
    Stop();
  }
  size_t line() const { return line_; }
  uint64_t pos() const { return base_ + i_; }
  bool tooLong() const { return tooLong_; }
  int readError() const { return readError_; }

 private:
  // Where reading must stop in the buffer: its end, or the row limit.
  void Stop() {
    const uint64_t limit = mark_ + kMaxRowBytes + 1;
    stop_ = limit <= base_ ? 0 : static_cast<size_t>(std::min<uint64_t>(n_, limit - base_));
  }
  // At the stop: the next block, or the end (of the file, or of what a row may take).
  bool More() {
    if (i_ < n_) {
      tooLong_ = true;
      return false;
    }
    if (!Fill()) return false;
    Stop();
    if (i_ < stop_) return true;
    tooLong_ = true;
    return false;
  }
  bool Fill() {
    if (eof_) return false;
    ssize_t got;
    do {
      got = ::pread(fd_, buf_, block_, static_cast<off_t>(base_ + n_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got < 0) readError_ = errno;
      eof_ = true;
      return false;
    }
    base_ += n_;
    n_ = static_cast<size_t>(got);
    i_ = 0;
    return true;
  }

  int fd_;
  char buf_[kBlock];
  uint64_t base_;  // the file position of buf_[0]
  uint64_t mark_;
  size_t n_ = 0, i_ = 0, stop_ = 0;
  size_t line_;
  size_t block_;
  bool eof_ = false, tooLong_ = false, nul_ = false;
  int readError_ = 0;
};

// The parser's view of a Source: a RapidJSON input stream.
struct SourceStream {
  using Ch = char;
  Source* src;

  Ch Peek() const { return src->PeekChecked(); }
  Ch Take() {
    const Ch c = src->PeekChecked();
    if (c != '\0') src->Next();
    return c;
  }
  size_t Tell() const { return static_cast<size_t>(src->pos()); }
  // Output is never asked of an input stream.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }
};

class Reader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Reader> {
 public:
  Reader(Source& src, const TableSpec& table, const std::function<void(FileRow&)>& each)
      : src_(src), table_(table), each_(each) {
    for (const ColumnSpec& c : table.columns) names_.push_back(c.member);
  }

  // Reads one row, as an element of the array, numbered `index`.
  void SingleRow(size_t index) {
    depth_ = 1;
    index_ = index;
    single_ = true;
  }

  // The parser's events. Non-negative whole numbers come as unsigned, negative ones as signed,
  // as the records' JSON reader has them.
  bool Null() { return Value(nullptr); }
  bool Bool(bool v) { return Value(v); }
  bool Int(int v) { return Value(static_cast<int64_t>(v)); }
  bool Uint(unsigned v) { return Value(static_cast<uint64_t>(v)); }
  bool Int64(int64_t v) { return Value(v); }
  bool Uint64(uint64_t v) { return Value(v); }
  bool Double(double v) { return Value(v); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Value(std::string(s, n)); }
  bool StartObject() { return Start(true); }
  bool StartArray() { return Start(false); }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool EndArray(rapidjson::SizeType) { return End(); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skipDepth_ > 0) return true;
    std::string k(s, n);
    if (stack_.empty()) return Member(k);
    orm::Json* object = stack_.back();
    if (object->contains(k)) row_.problems.push_back(base::Sprintf("member %q given twice", k));
    pendingKey_ = std::move(k);
    return true;
  }

  const std::string& fault() const { return fault_; }
  bool done() const { return done_; }
  bool inRow() const { return depth_ >= 2; }
  size_t rows() const { return index_; }

 private:
  bool Fault(std::string text) {
    fault_ = std::move(text);
    return false;
  }

  // A complete scalar value.
  bool Value(orm::Json v) {
    if (depth_ == 0) return Fault("the file holds " + Describe(v) + ", not an array of rows");
    if (skipDepth_ > 0) return true;
    if (depth_ == 1) {
      StartRow();
      row_.object = false;
      row_.problems.push_back("want an object, got " + Describe(v));
      FinishRow();
      return true;
    }
    *Slot() = std::move(v);
    return true;
  }

  bool Start(bool object) {
    if (depth_ == 0) {
      if (object) return Fault("the file holds an object, not an array of rows");
      depth_ = 1;
      return true;
    }
    if (depth_ + 1 > kMaxDepth) {
      return Fault(base::Sprintf("values nested more than %d levels deep (the rows are level 2)", kMaxDepth));
    }
    ++depth_;
    if (depth_ == 2) {
      if (base::Error stop = StopError()) return Fault(stop.Message());
    }
    if (skipDepth_ > 0) return true;
    if (depth_ == 2) {
      StartRow();
      if (!object) {
        row_.object = false;
        row_.problems.push_back("want an object, got an array");
        skipDepth_ = 2;
      }
      return true;
    }
    orm::Json* slot = Slot();
    *slot = object ? orm::Json::object() : orm::Json::array();
    stack_.push_back(slot);
    return true;
  }

  bool End() {
    --depth_;
    if (single_ && depth_ == 1) {
      FinishRow();
      done_ = true;
      return true;
    }
    if (depth_ == 0) {
      done_ = true;
      return true;
    }
    if (skipDepth_ > 0) {
      if (depth_ + 1 == skipDepth_) {
        skipDepth_ = 0;
        if (depth_ == 1) FinishRow();
      }
      return true;
    }
    if (depth_ == 1) {
      FinishRow();
    } else {
      stack_.pop_back();
    }
    return true;
  }

  // A member of the row object.
  bool Member(const std::string& name) {
    member_ = table_.MemberIndex(name);
    if (member_ >= 0) {
      if (row_.values[static_cast<size_t>(member_)]) {
        row_.problems.push_back(base::Sprintf("member %q given twice", name));
        member_ = -1;
      }
      return true;
    }
    for (const std::string& other : table_.nonColumnMembers) {
      if (other == name) {
        row_.problems.push_back(base::Sprintf("%s: not a column of %s (a file row carries the table's columns only)",
                                              name, table_.table));
        return true;
      }
    }
    std::vector<std::string_view> candidates(names_.begin(), names_.end());
    if (auto guess = base::ClosestName(name, candidates)) {
      row_.problems.push_back(base::Sprintf("unknown member %q (did you mean %q?)", name, *guess));
    } else {
      row_.problems.push_back(base::Sprintf("unknown member %q", name));
    }
    return true;
  }

  // Where the next value goes.
  orm::Json* Slot() {
    if (stack_.empty()) {
      if (member_ < 0) return &discard_;
      auto& value = row_.values[static_cast<size_t>(member_)];
      value.emplace();
      return &*value;
    }
    orm::Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(nullptr);
      return &top->back();
    }
    return &(*top)[pendingKey_];
  }

  void StartRow() {
    row_.index = index_++;
    row_.line = src_.line();
    row_.offset = src_.pos();  // the parser takes the opening brace after this call
    row_.id.reset();
    row_.object = true;
    row_.values.assign(table_.columns.size(), std::nullopt);
    row_.problems.clear();
    member_ = -1;
    stack_.clear();
    src_.Mark();
  }

  void FinishRow() {
    const auto& id = row_.values[table_.idColumn];
    if (id && id->is_number_integer()) row_.id = id->get<int64_t>();
    each_(row_);
    discard_ = nullptr;
    src_.Mark();
  }

  Source& src_;
  const TableSpec& table_;
  const std::function<void(FileRow&)>& each_;
  std::vector<std::string> names_;
  FileRow row_;
  size_t index_ = 0;
  int depth_ = 0;      // open containers: the array of rows is 1, a row 2
  int skipDepth_ = 0;  // > 0: inside an element that is no row object, opened at this depth
  int member_ = -1;    // the column of the member being read; -1: none (its value is dropped)
  std::vector<orm::Json*> stack_;  // open containers inside a member's value
  std::string pendingKey_;
  orm::Json discard_;
  std::string fault_;
  bool done_ = false;
  bool single_ = false;
};

base::Result<int> OpenRegular(const std::string& path) {
  // Non-blocking, so that opening a pipe does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return base::Errorf("%s: is a symbolic link; give the file itself", path);
    if (e == ENOENT) return base::Errorf("%s: no such file", path);
    return base::Errorf("%s: cannot open: %s", path, std::strerror(e));
  }
  struct stat st{};
  base::Error fault;
  if (fstat(fd, &st) != 0) {
    fault = base::Errorf("%s: cannot read its status: %s", path, std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    fault = base::Errorf("%s: is a folder, not a file", path);
  } else if (!S_ISREG(st.st_mode)) {
    fault = base::Errorf("%s: is not a regular file", path);
  } else if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    fault = base::Errorf("%s: is %d bytes, more than the %d MiB a table's file may have", path,
                         static_cast<int64_t>(st.st_size), kMaxFileBytes >> 20);
  } else if (fcntl(fd, F_SETFL, O_RDONLY) != 0) {
    fault = base::Errorf("%s: cannot read: %s", path, std::strerror(errno));
  }
  if (fault) {
    ::close(fd);
    return fault;
  }
  return fd;
}

base::Error Parse(const std::string& path, Source& src, Reader& reader, bool strict) {
  // Iterative: nesting costs no stack, and the reader stops it early.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;
  rapidjson::Reader parser;
  SourceStream in{&src};
  rapidjson::ParseResult result;
  try {
    result = strict ? parser.Parse<kFlags>(in, reader)
                    : parser.Parse<kFlags | rapidjson::kParseStopWhenDoneFlag>(in, reader);
  } catch (const std::exception& e) {
    return base::Errorf("%s: %s", path, e.what());
  }
  const size_t line = src.line();
  if (!result.IsError() && reader.done()) return {};
  if (!reader.fault().empty()) return base::Errorf("%s:%d: %s", path, line, reader.fault());
  if (src.readError() != 0) return base::Errorf("%s: cannot read: %s", path, std::strerror(src.readError()));
  if (src.tooLong()) {
    return reader.inRow() ? base::Errorf("%s:%d: row %d is larger than %d KiB", path, line, reader.rows() - 1,
                                         kMaxRowBytes >> 10)
                          : base::Errorf("%s:%d: more than %d KiB of text outside any row", path, line,
                                         kMaxRowBytes >> 10);
  }
  if (src.nul()) return base::Errorf("%s:%d: a NUL byte, which JSON text cannot hold", path, line);
  if (!result.IsError()) return base::Errorf("%s: not a JSON array of rows", path);
  std::string what;
  switch (result.Code()) {
    case rapidjson::kParseErrorStringInvalidEncoding: what = "a text that is not UTF-8"; break;
    case rapidjson::kParseErrorStringEscapeInvalid:
      what = "a text with a control character unescaped, or an escape that JSON does not know";
      break;
    case rapidjson::kParseErrorNumberTooBig: what = "a number too large for a double (such as 1e400)"; break;
    case rapidjson::kParseErrorDocumentRootNotSingular: what = "text after the array of rows"; break;
    default:
      what = src.AtEnd() ? "the file ends before the array of rows does"
                         : std::string("not JSON: ") + rapidjson::GetParseError_En(result.Code());
  }
  return base::Errorf("%s:%d: %s (byte %d)", path, line, what, result.Offset());
}

}  // namespace

std::string FileRow::Name() const {
  return id ? base::Sprintf("row %d (id %d)", index, *id) : base::Sprintf("row %d", index);
}

base::Result<std::unique_ptr<RowFile>> RowFile::Open(const std::string& path) {
  auto fd = OpenRegular(path);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<RowFile>(new RowFile(path, *fd));
}

RowFile::~RowFile() { ::close(fd_); }

base::Error RowFile::ReadAll(const TableSpec& table, const std::function<void(FileRow&)>& each) {
  auto src = std::make_unique<Source>(fd_, 0, 1, Source::kBlock);
  src->SkipByteOrderMark();
  Reader reader(*src, table, each);
  return Parse(path_, *src, reader, true);
}

base::Error RowFile::ReadAt(const TableSpec& table, uint64_t offset, size_t index, size_t line,
                            const std::function<void(FileRow&)>& each) {
  // Rows are small: read a little at a time, not a whole block per row.
  auto src = std::make_unique<Source>(fd_, offset, line, 4096);
  Reader reader(*src, table, each);
  reader.SingleRow(index);
  return Parse(path_, *src, reader, false);
}

base::Error ReadRows(const std::string& path, const TableSpec& table, const std::function<void(FileRow&)>& each) {
  auto file = RowFile::Open(path);
  if (!file.ok()) return file.error();
  return (*file)->ReadAll(table, each);
}

}  // namespace configdata
