#include "modules/config/data/row_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "platform/base/closest_name.h"
#include "platform/base/format.h"
#include "platform/base/utf8.h"
#include "modules/config/data/values.h"

namespace configdata {
namespace {

// The file's bytes, read in blocks, as the parser's input stream (RapidJSON's Peek, Take and
// Tell). Every byte of the file passes through Peek and Take, so each is one compare: the
// bytes from p_ to end_ are known good (UTF-8 without NUL, within the row limit), and only at
// end_ does Underflow decide what comes next: the next block, or the end of the input, which
// the parser sees as a NUL: the end of the file, of what a row may take (kMaxRowBytes, counted
// from the last row boundary), of what could be read, or a byte that JSON text cannot hold.
// The text is checked here rather than by the parser because the parser checks only texts,
// byte by byte; bytes outside texts must be ASCII anyway, so the outcome is the same.
class Source {
 public:
  using Ch = char;
  static constexpr size_t kBlock = size_t{1} << 16;
  // Reads `input` from byte `offset` on, `block` bytes at a time (at most kBlock).
  Source(const RowFile& input, uint64_t offset, size_t line, size_t block)
      : input_(input), base_(offset), mark_(offset), line_(line), block_(std::clamp<size_t>(block, 8, kBlock)) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Ch Peek() { return p_ != end_ ? *p_ : Underflow(); }
  Ch Take() {
    if (p_ != end_) return *p_++;
    const Ch c = Underflow();
    if (c != '\0') ++p_;
    return c;
  }
  size_t Tell() const { return static_cast<size_t>(pos()); }
  // Output is never asked of an input stream.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  bool AtEnd() { return Peek() == '\0'; }
  // Passes a UTF-8 byte order mark at the start of the file.
  void SkipByteOrderMark() {
    for (unsigned char b : {0xEF, 0xBB, 0xBF}) {
      if (static_cast<unsigned char>(Peek()) != b) return;
      Take();
    }
  }
  // A row starts or ends here: the row limit counts from this point.
  void Mark() {
    mark_ = pos();
    SetEnd();
  }
  // The line of the next byte, from 1. Counted when asked: once per row, not per byte.
  size_t line() {
    while (const void* nl = std::memchr(counted_, '\n', static_cast<size_t>(p_ - counted_))) {
      ++line_;
      counted_ = static_cast<char*>(const_cast<void*>(nl)) + 1;
    }
    counted_ = p_;
    return line_;
  }
  uint64_t pos() const { return base_ + static_cast<uint64_t>(p_ - buf_); }
  bool tooLong() const { return tooLong_; }
  bool nul() const { return nul_; }
  bool notUtf8() const { return notUtf8_; }
  int readError() const { return readError_; }

 private:
  enum class Bad { kNone, kNul, kNotUtf8 };

  char* data_end() { return buf_ + n_; }
  bool AtLimit() const { return pos() >= mark_ + kMaxRowBytes + 1; }
  // The parser may go on to the end of the good bytes or the row limit, whichever comes first.
  void SetEnd() {
    const uint64_t limit = mark_ + kMaxRowBytes + 1;
    end_ = good_;
    if (limit <= base_) {
      end_ = buf_;
    } else if (limit - base_ < static_cast<uint64_t>(good_ - buf_)) {
      end_ = buf_ + (limit - base_);
    }
    if (end_ < p_) end_ = p_;
  }
  Ch Underflow() {
    for (;;) {
      SetEnd();
      if (p_ != end_) return *p_;
      if (AtLimit()) {
        if (p_ != data_end() || Refill()) tooLong_ = true;
        return '\0';
      }
      if (p_ != data_end() && bad_ != Bad::kNone) {
        (bad_ == Bad::kNul ? nul_ : notUtf8_) = true;
        return '\0';
      }
      // Nothing left, or the start of a character whose rest is in the next block.
      if (!Refill()) {
        if (p_ != data_end()) notUtf8_ = true;  // the file ends inside a character
        return '\0';
      }
    }
  }
  // Moves what is left (at most the start of one character) to the front and reads the next
  // block after it.
  bool Refill() {
    if (eof_) return false;
    (void)line();
    const size_t left = static_cast<size_t>(data_end() - p_);
    std::memmove(buf_, p_, left);
    base_ += static_cast<uint64_t>(p_ - buf_);
    p_ = counted_ = good_ = end_ = buf_;
    n_ = left;
    bad_ = Bad::kNone;
    ssize_t got;
    do {
      got = input_.Read(buf_ + left, block_ - left, base_ + left);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got < 0) readError_ = errno;
      eof_ = true;
      return false;
    }
    n_ = left + static_cast<size_t>(got);
    Check();
    return true;
  }
  // Moves good_ over the whole characters that follow it; stops at a NUL or a byte that is not
  // UTF-8 (bad_ says which), or at a character the data ends in.
  void Check() {
    const base::UTF8Scan scan = base::ScanUTF8(std::string_view(good_, static_cast<size_t>(data_end() - good_)), false);
    good_ += scan.size;
    bad_ = scan.stop == base::UTF8Scan::kNul  ? Bad::kNul
           : scan.stop == base::UTF8Scan::kBad ? Bad::kNotUtf8
                                               : Bad::kNone;
  }

  const RowFile& input_;
  char buf_[kBlock];
  char* p_ = buf_;        // the next byte
  char* end_ = buf_;      // where Peek and Take must ask Underflow
  char* good_ = buf_;     // the end of the bytes checked good
  char* counted_ = buf_;  // lines are counted up to here
  uint64_t base_;         // the file position of buf_[0]
  uint64_t mark_;
  size_t n_ = 0;
  size_t line_;
  size_t block_;
  Bad bad_ = Bad::kNone;  // what stopped good_ short of the data's end
  bool eof_ = false, tooLong_ = false, nul_ = false, notUtf8_ = false;
  int readError_ = 0;
};

// "is N bytes, more than the 512 MiB a table's file may have".
std::string TooLarge(uint64_t bytes) {
  return base::Sprintf("is %d bytes, more than the %d MiB a table's file may have", static_cast<int64_t>(bytes),
                       kMaxFileBytes >> 20);
}

// Whether the number `t` (in JSON's form, not zero) is less than 1 in size.
bool BelowOne(std::string_view t) {
  const size_t start = t[0] == '-' ? 1 : 0;
  const size_t point = std::min(t.find_first_not_of("0123456789", start), t.size());
  // The power of ten of the first digit that is not 0, before the exponent.
  std::optional<int64_t> lead;
  for (size_t k = start; k < point && !lead; ++k) {
    if (t[k] != '0') lead = static_cast<int64_t>(point - 1 - k);
  }
  if (!lead && point < t.size() && t[point] == '.') {
    for (size_t k = point + 1; k < t.size() && t[k] >= '0' && t[k] <= '9' && !lead; ++k) {
      if (t[k] != '0') lead = -static_cast<int64_t>(k - point);
    }
  }
  if (!lead) return true;
  int64_t exponent = 0;
  const size_t e = t.find_first_of("eE");
  if (e != std::string_view::npos) {
    size_t k = e + 1;
    const bool minus = k < t.size() && t[k] == '-';
    if (k < t.size() && (t[k] == '-' || t[k] == '+')) ++k;
    for (; k < t.size(); ++k) exponent = std::min<int64_t>(exponent * 10 + (t[k] - '0'), int64_t{1} << 40);
    if (minus) exponent = -exponent;
  }
  return *lead + exponent < 0;
}

// The problem of a member `name` that carries no column of `table` ("unknown member ..."), with a
// near name when there is one.
std::string MemberProblem(const TableSpec& table, const std::vector<std::string_view>& names, const std::string& name) {
  for (const std::string& other : table.nonColumnMembers) {
    if (other == name) {
      return base::Sprintf("%s: not a column of %s (a file row carries the table's columns only)", name, table.table);
    }
  }
  if (auto guess = base::ClosestName(name, names)) return base::Sprintf("unknown member %q (did you mean %q?)", name, *guess);
  return base::Sprintf("unknown member %q", name);
}

std::vector<std::string_view> MemberNames(const TableSpec& table) {
  std::vector<std::string_view> names;
  for (const ColumnSpec& c : table.columns) names.push_back(c.member);
  return names;
}

class Reader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Reader> {
 public:
  Reader(Source& src, const TableSpec& table, const std::function<void(FileRow&)>& each, const Stop& stop)
      : src_(src), table_(table), each_(each), stop_(stop), names_(MemberNames(table)) {
    spare_.resize(table.columns.size());
  }

  // Reads one row, as an element of the array, numbered `index`.
  void SingleRow(size_t index) {
    depth_ = 1;
    index_ = index;
    single_ = true;
  }

  // The parser's events.
  bool Null() { return Value(nullptr); }
  bool Bool(bool v) { return Value(v); }
  // A number, as its text (in JSON's form: the parser has checked it). Whole numbers that fit
  // 64 bits are taken as such, non-negative ones as unsigned and negative ones as signed, as
  // the records' JSON reader has them; any other number as the nearest double. They are read
  // here because the parser's own reading takes a zero with a large exponent (0e90) for a huge
  // number.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const char* const end = s + n;
    if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      if (*s == '-') {
        int64_t v;
        if (std::from_chars(s, end, v).ec == std::errc()) return Value(v);
      } else {
        uint64_t v;
        if (std::from_chars(s, end, v).ec == std::errc()) return Value(v);
      }
    }
    double d = 0;
    const auto read = std::from_chars(s, end, d);
    if (read.ec == std::errc::result_out_of_range) {
      if (!BelowOne(std::string_view(s, n))) return Fault("a number too large for a double (such as 1e400)");
      d = *s == '-' ? -0.0 : 0.0;  // too small: zero, as the nearest double
    } else if (read.ec != std::errc() || read.ptr != end) {
      return Fault("a number that cannot be read: " + std::string(s, n));
    }
    return Value(d);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!Decoded(s, n)) return false;
    if (depth_ < 2 || skipDepth_ > 0) return Value(std::string(s, n));
    // Into the room the last row's text of this member left, when there is one.
    orm::Json* slot = Slot();
    if (slot->is_string()) {
      slot->get_ref<std::string&>().assign(s, n);
    } else {
      *slot = std::string(s, n);
    }
    return true;
  }
  bool StartObject() { return Start(true); }
  bool StartArray() { return Start(false); }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool EndArray(rapidjson::SizeType) { return End(); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!Decoded(s, n)) return false;
    if (skipDepth_ > 0) return true;
    if (stack_.empty()) return Member(std::string_view(s, n));
    std::string k(s, n);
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

  // The file's bytes are UTF-8, but an escape may still stand for half a character: the
  // parser lets a low surrogate alone through.
  bool Decoded(const char* s, rapidjson::SizeType n) {
    if (base::IsUTF8(std::string_view(s, n))) return true;
    return Fault("a text with an escape of half a character (a UTF-16 surrogate alone, such as \\udc00)");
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
      if (base::Error stop = stop_.Error()) return Fault(stop.Message());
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
    if (object ? slot->is_object() : slot->is_array()) {
      slot->clear();  // keeps its room
    } else {
      *slot = object ? orm::Json::object() : orm::Json::array();
    }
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
  bool Member(std::string_view key) {
    // Members mostly come in column order: the column after the last one is tried first.
    const size_t next = static_cast<size_t>(member_ + 1);
    member_ = next < table_.columns.size() && table_.columns[next].member == key ? static_cast<int>(next)
                                                                                : table_.MemberIndex(key);
    if (member_ >= 0) {
      if (row_.values[static_cast<size_t>(member_)]) {
        row_.problems.push_back(base::Sprintf("member %q given twice", std::string(key)));
        member_ = -1;
      }
      return true;
    }
    row_.problems.push_back(MemberProblem(table_, names_, std::string(key)));
    return true;
  }

  // Where the next value goes.
  orm::Json* Slot() {
    if (stack_.empty()) {
      if (member_ < 0) return &discard_;
      const auto i = static_cast<size_t>(member_);
      row_.values[i].emplace(std::move(spare_[i]));
      return &*row_.values[i];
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
    // The last row's values are kept aside for the room their texts and lists take.
    row_.values.resize(table_.columns.size());
    for (size_t i = 0; i < row_.values.size(); ++i) {
      if (!row_.values[i]) continue;
      spare_[i] = std::move(*row_.values[i]);
      row_.values[i].reset();
    }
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
  const Stop& stop_;
  std::vector<std::string_view> names_;
  FileRow row_;
  std::vector<orm::Json> spare_;  // per column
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

// Opens `path` as a regular file within kMaxFileBytes; -1 and `*fault` otherwise.
int OpenRegular(const std::string& path, ReadFault* fault) {
  // Non-blocking, so that opening a pipe does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    fault->reason = e == ELOOP    ? "is a symbolic link; give the file itself"
                    : e == ENOENT ? "no such file"
                                  : std::string("cannot open: ") + std::strerror(e);
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    fault->reason = std::string("cannot read its status: ") + std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    fault->reason = "is a folder, not a file";
  } else if (!S_ISREG(st.st_mode)) {
    fault->reason = "is not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    fault->reason = TooLarge(static_cast<uint64_t>(st.st_size));
  } else if (fcntl(fd, F_SETFL, O_RDONLY) != 0) {
    fault->reason = std::string("cannot read: ") + std::strerror(errno);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

ReadFault Parse(Source& src, Reader& reader, bool strict) {
  // Iterative: nesting costs no stack, and the reader stops it early.
  // UTF-8 is checked by the Source; numbers are read by the Reader.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::Reader parser;
  rapidjson::ParseResult result;
  try {
    result = strict ? parser.Parse<kFlags>(src, reader)
                    : parser.Parse<kFlags | rapidjson::kParseStopWhenDoneFlag>(src, reader);
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
  const size_t line = src.line();
  if (!result.IsError() && reader.done()) return {};
  if (!reader.fault().empty()) return {line, reader.fault()};
  if (src.readError() != 0) return {0, std::string("cannot read: ") + std::strerror(src.readError())};
  if (src.tooLong()) {
    return {line, reader.inRow() ? base::Sprintf("row %d is larger than %d KiB", reader.rows() - 1, kMaxRowBytes >> 10)
                                 : base::Sprintf("more than %d KiB of text outside any row", kMaxRowBytes >> 10)};
  }
  if (src.nul()) return {line, "a NUL byte, which JSON text cannot hold"};
  if (src.notUtf8()) return {line, base::Sprintf("a text that is not UTF-8 (byte %d)", src.pos())};
  if (!result.IsError()) return {0, "not a JSON array of rows"};
  std::string what;
  switch (result.Code()) {
    case rapidjson::kParseErrorStringEscapeInvalid:
      what = "a text with a control character unescaped, or an escape that JSON does not know";
      break;
    case rapidjson::kParseErrorNumberTooBig: what = "a number too large for a double (such as 1e400)"; break;
    case rapidjson::kParseErrorDocumentRootNotSingular: what = "text after the array of rows"; break;
    default:
      what = src.AtEnd() ? "the file ends before the array of rows does"
                         : std::string("not JSON: ") + rapidjson::GetParseError_En(result.Code());
  }
  return {line, base::Sprintf("%s (byte %d)", what, result.Offset())};
}

std::string ReadFaultText(const std::string& source, const ReadFault& f) {
  return f.line > 0 ? base::Sprintf("%s:%d: %s", source, f.line, f.reason) : source + ": " + f.reason;
}

// Whether a value at `depth` (a row's member is at 3) holds containers deeper than kMaxDepth.
bool TooDeep(const orm::Json& v, int depth) {
  if (!v.is_structured()) return false;
  if (depth > kMaxDepth) return true;
  for (const orm::Json& e : v) {
    if (TooDeep(e, depth + 1)) return true;
  }
  return false;
}

}  // namespace

std::string FileRow::Name() const {
  return id ? base::Sprintf("row %d (id %d)", index, *id) : base::Sprintf("row %d", index);
}

RowInput RowInput::File(std::string path) {
  RowInput in;
  in.name_ = std::move(path);
  return in;
}

RowInput RowInput::Memory(std::string name, std::shared_ptr<const std::string> bytes) {
  RowInput in;
  in.name_ = std::move(name);
  in.bytes_ = bytes ? std::move(bytes) : std::make_shared<const std::string>();
  return in;
}

std::unique_ptr<RowFile> RowInput::Open(ReadFault* fault) const {
  *fault = {};
  if (bytes_ != nullptr) {
    if (bytes_->size() > kMaxFileBytes) {
      fault->reason = TooLarge(bytes_->size());
      return nullptr;
    }
    return std::unique_ptr<RowFile>(new RowFile(name_, -1, bytes_));
  }
  const int fd = OpenRegular(name_, fault);
  if (fd < 0) return nullptr;
  return std::unique_ptr<RowFile>(new RowFile(name_, fd, nullptr));
}

base::Result<std::unique_ptr<RowFile>> RowFile::Open(const std::string& path) {
  ReadFault fault;
  std::unique_ptr<RowFile> file = RowInput::File(path).Open(&fault);
  if (file == nullptr) return base::Error::New(ReadFaultText(path, fault));
  return file;
}

RowFile::~RowFile() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t RowFile::Read(char* buf, size_t n, uint64_t offset) const {
  if (bytes_ != nullptr) {
    if (offset >= bytes_->size()) return 0;
    const size_t got = std::min<uint64_t>(n, bytes_->size() - offset);
    std::memcpy(buf, bytes_->data() + offset, got);
    return static_cast<ssize_t>(got);
  }
  ssize_t got;
  do {
    got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

base::Error RowFile::Failed(ReadFault fault) {
  fault_ = std::move(fault);
  if (fault_.reason.empty()) return {};
  return base::Error::New(ReadFaultText(name_, fault_));
}

base::Error RowFile::ReadAll(const TableSpec& table, const std::function<void(FileRow&)>& each, const Stop& stop) {
  auto src = std::make_unique<Source>(*this, 0, 1, Source::kBlock);
  src->SkipByteOrderMark();
  Reader reader(*src, table, each, stop);
  return Failed(Parse(*src, reader, true));
}

base::Error RowFile::ReadAt(const TableSpec& table, uint64_t offset, size_t index, size_t line,
                            const std::function<void(FileRow&)>& each, const Stop& stop) {
  // Rows are small: read a little at a time, not a whole block per row.
  auto src = std::make_unique<Source>(*this, offset, line, 4096);
  Reader reader(*src, table, each, stop);
  reader.SingleRow(index);
  return Failed(Parse(*src, reader, false));
}

base::Error ReadRows(const std::string& path, const TableSpec& table, const std::function<void(FileRow&)>& each,
                     const Stop& stop) {
  auto file = RowFile::Open(path);
  if (!file.ok()) return file.error();
  return (*file)->ReadAll(table, each, stop);
}

FileRow RowFromJSON(const TableSpec& table, const orm::Json& value, size_t index) {
  FileRow row;
  row.index = index;
  row.values.resize(table.columns.size());
  if (!value.is_object()) {
    row.object = false;
    row.problems.push_back("want an object, got " + Describe(value));
    return row;
  }
  const std::vector<std::string_view> names = MemberNames(table);
  for (const auto& [key, v] : value.items()) {
    const int at = table.MemberIndex(key);
    if (at < 0) {
      row.problems.push_back(MemberProblem(table, names, key));
      continue;
    }
    if (TooDeep(v, 3)) {
      row.problems.push_back(
          base::Sprintf("%s: values nested more than %d levels deep (the rows are level 2)", key, kMaxDepth));
      continue;
    }
    row.values[static_cast<size_t>(at)] = v;
  }
  const auto& id = row.values[table.idColumn];
  if (id && id->is_number_integer()) row.id = id->get<int64_t>();
  return row;
}

}  // namespace configdata
