// The Redis wire protocol: a command's encoding and an incremental reader of replies in either
// protocol version (2, and 3 with its maps, sets, doubles, booleans, big numbers, verbatim
// texts, attributes and out-of-band pushes).
//
// Replies come from a server and are treated as hostile: the reader never reads past its
// buffer, and refuses (with a protocol error, never a crash) a header line over 64 KiB, a bulk
// text over 512 MiB, an aggregate nested deeper than 32 levels, a reply that would take more
// than 512 MiB of memory, a length that is not a plain decimal number, and streamed (chunked)
// replies. A reply's memory is what its values cost once read, not the bytes sent: every value
// counts its Reply (about 80 bytes, however short it is on the wire) and a text longer than a
// few bytes its own allocation; an aggregate is charged for all its elements when its header
// arrives, so a header announcing more than the bound is refused before anything is read.
// Beside the reply, the reader holds the bytes of at most one value being received (a header
// line or one bulk text) and one read. After a protocol error the connection it came from
// cannot be trusted and must be closed.
//
// Thread-safety: ReplyReader is not thread-safe (one per connection); Reply is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace redis {

// One reply. Protocol 3's types map onto protocol 2's where callers need not care: a boolean
// is an integer 0 or 1, a double keeps its text in `str` (and its value in `number`), a big
// number and a verbatim text (its format prefix removed) are texts of their own kind, a map
// lists its keys and values alternately in `elements` (as protocol 2 sends HGETALL), a set
// lists its members.
struct Reply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray, kError, kDouble, kBool, kMap, kSet, kBigNumber, kVerbatim };
  Type type = Type::kNil;
  std::string str;       // status, string, error, double, big number or verbatim text
  int64_t integer = 0;   // integer; boolean as 0 or 1
  double number = 0;     // double
  std::vector<Reply> elements;  // array, set, map (key, value, key, value, ...)

  bool IsError() const { return type == Type::kError; }
  // True for a string-like reply (string, status, verbatim text).
  bool IsText() const { return type == Type::kString || type == Type::kStatus || type == Type::kVerbatim; }
  // True for an aggregate whose elements are listed (array, set, map).
  bool IsList() const { return type == Type::kArray || type == Type::kSet || type == Type::kMap; }
};

// Appends the encoding of one command (an array of bulk texts; arguments are binary-safe).
void AppendCommand(std::string& out, const std::vector<std::string>& args);

// Reads replies from the bytes of one connection, fed as they arrive.
class ReplyReader {
 public:
  // The bound on one reply's memory.
  static constexpr int64_t kMaxMemory = int64_t{512} << 20;
  // `maxMemory`: another bound (tests use a small one).
  explicit ReplyReader(int64_t maxMemory = kMaxMemory) : maxMemory_(maxMemory) {}

  // Appends received bytes.
  void Feed(std::string_view bytes);
  // The next complete reply: true with `out` set; false when more bytes are needed; an error
  // when the bytes break the protocol or a bound (the reader is then unusable). Out-of-band
  // pushes and attributes are read and dropped.
  base::Result<bool> Next(Reply& out);
  // Bytes fed and not yet consumed by a complete reply.
  size_t Buffered() const { return buf_.size() - pos_; }
  // True when nothing is held: no bytes, no reply begun.
  bool Empty() const { return Buffered() == 0 && stack_.empty(); }

 private:
  struct Frame {
    Reply reply;
    int64_t remaining = 0;  // values still to read into it
    bool attribute = false;  // an attribute map: dropped when complete
    bool push = false;       // an out-of-band push: dropped when complete
  };
  // Parses one header and what follows it when complete; false when more bytes are needed.
  base::Result<bool> Step(Reply& done, bool& haveDone);
  base::Error Fail(std::string message);
  // Counts `bytes` more for the reply being read; an error past the bound.
  base::Error Charge(int64_t bytes);
  base::Error TooLarge();

  const int64_t maxMemory_;
  std::string buf_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  int64_t memory_ = 0;  // what the reply being read takes so far
  bool failed_ = false;
};

}  // namespace redis
