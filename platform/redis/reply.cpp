/*
 * Encodes commands for the wire and turns received bytes back into replies, one header at a time.
 * Next calls Step in a loop: Step consumes one header with its text, or opens a frame on stack_
 * for an aggregate, and Next folds each finished value into the top frame until the outermost is
 * complete. pos_ moves only past what was wholly received, so after a false return the unfinished
 * value is parsed again from its header. memory_ adds up over one whole reply and restarts at 0
 * for the next.
 */
#include "platform/redis/reply.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/base/format.h"

namespace redis {

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr int64_t kMaxBulk = int64_t{512} * 1024 * 1024;
constexpr size_t kMaxDepth = 32;
constexpr size_t kReserveAtMost = 1024;
// What one value takes in its aggregate's array (or as the reply itself).
constexpr int64_t kSlot = sizeof(Reply);
// What the allocator keeps beside each block it hands out.
constexpr int64_t kAllocOverhead = 16;

// What a text of `n` bytes takes beyond its Reply: nothing while it fits in the string itself.
int64_t TextCost(size_t n) {
  // An empty string's capacity is what fits without an allocation. Where that is 15, a text of 15
  // bytes costs 0 and one of 16 costs 16 + 1 + 16 = 33: text, terminator and overhead.
  static const size_t inPlace = std::string().capacity();
  return n <= inPlace ? 0 : static_cast<int64_t>(n) + 1 + kAllocOverhead;
}

void AppendNumber(std::string& out, size_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// A plain decimal integer: an optional minus sign and digits, nothing else, in range.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty() || s == "-") return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (*first == '+') return false;
  // An out-of-range number shows in ec, trailing bytes in ptr: "12a" stops before the "a" and is
  // refused.
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last;
}

bool ParseDouble(std::string_view s, double& out) {
  // "+inf" needs a case of its own because std::from_chars takes no leading plus.
  if (s == "inf" || s == "+inf") {
    out = HUGE_VAL;
    return true;
  }
  if (s == "-inf") {
    out = -HUGE_VAL;
    return true;
  }
  if (s == "nan" || s == "-nan") {
    out = std::nan("");
    return true;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

bool IsBigNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"; the lengths let an argument hold CRLF
// itself.
void AppendCommand(std::string& out, const std::vector<std::string>& args) {
  out += '*';
  AppendNumber(out, args.size());
  out += "\r\n";
  for (const std::string& a : args) {
    out += '$';
    AppendNumber(out, a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
}

void ReplyReader::Feed(std::string_view bytes) {
  // Consumed bytes are dropped only when they are all or over half of the buffer, so an erase
  // moves fewer bytes than it frees: at pos_ 60 of 100 it moves 40, at pos_ 40 it waits.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > buf_.size() / 2)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

base::Error ReplyReader::Fail(std::string message) {
  failed_ = true;
  return base::Error::New("protocol error: " + message);
}

base::Error ReplyReader::TooLarge() {
  constexpr int64_t kMiB = int64_t{1} << 20;
  return Fail(maxMemory_ % kMiB == 0 ? base::Sprintf("reply would take more than %d MiB of memory", maxMemory_ / kMiB)
                                     : base::Sprintf("reply would take more than %d bytes of memory", maxMemory_));
}

base::Error ReplyReader::Charge(int64_t bytes) {
  // Compared with what is left, not added first, so a large charge cannot overflow the sum.
  if (bytes > maxMemory_ - memory_) return TooLarge();
  memory_ += bytes;
  return {};
}

// True means that a header was consumed, not that a value is ready: an opened aggregate, or an
// empty push or attribute, returns true with haveDone false.
base::Result<bool> ReplyReader::Step(Reply& done, bool& haveDone) {
  haveDone = false;
  if (pos_ >= buf_.size()) return false;
  const size_t end = buf_.find("\r\n", pos_);
  if (end == std::string::npos) {
    if (buf_.size() - pos_ > kMaxLine) return Fail("header line longer than 64 KiB");
    return false;
  }
  if (end - pos_ > kMaxLine) return Fail("header line longer than 64 KiB");
  const char type = buf_[pos_];
  const std::string_view line(buf_.data() + pos_ + 1, end - pos_ - 1);
  size_t next = end + 2;
  // An element's Reply was charged with its aggregate's header; the reply's own is charged here.
  const int64_t slot = stack_.empty() ? kSlot : 0;
  // Left as kNil by "_", "$-1" and "*-1", which set no type.
  Reply r;
  switch (type) {
    case '+':
      r.type = Reply::Type::kStatus;
      r.str.assign(line);
      break;
    case '-':
      r.type = Reply::Type::kError;
      r.str.assign(line);
      break;
    case ':':
      r.type = Reply::Type::kInteger;
      if (!ParseInt(line, r.integer)) return Fail("bad integer");
      break;
    case ',':
      r.type = Reply::Type::kDouble;
      if (!ParseDouble(line, r.number)) return Fail("bad double");
      r.str.assign(line);
      break;
    case '#':
      r.type = Reply::Type::kBool;
      if (line != "t" && line != "f") return Fail("bad boolean");
      r.integer = line == "t" ? 1 : 0;
      break;
    case '(':
      r.type = Reply::Type::kBigNumber;
      if (!IsBigNumber(line)) return Fail("bad big number");
      r.str.assign(line);
      break;
    case '_':
      if (!line.empty()) return Fail("bad null");
      break;
    case '$':
    case '!':
    case '=': {
      int64_t len = 0;
      if (line == "?") return Fail("streamed replies are not supported");
      if (!ParseInt(line, len)) return Fail("bad length");
      if (type == '$' && len == -1) break;  // protocol 2's nil
      if (len < 0) return Fail("negative length");
      if (len > kMaxBulk) return Fail("bulk text longer than 512 MiB");
      const size_t n = static_cast<size_t>(len);
      // Refused at its header, before its bytes are waited for.
      if (slot + TextCost(n) > maxMemory_ - memory_) return TooLarge();
      // next is at most buf_.size(), the header's CRLF having been found, so the subtraction
      // cannot wrap. "$5\r\nhel" has 3 of the 7 bytes needed and waits with pos_ unmoved.
      if (buf_.size() - next < n + 2) return false;
      if (buf_[next + n] != '\r' || buf_[next + n + 1] != '\n') return Fail("bulk text not ended by CRLF");
      const std::string_view body(buf_.data() + next, n);
      next += n + 2;
      if (type == '=') {
        // A three-byte format and a colon come first: "txt:abc" is kept as "abc".
        if (body.size() < 4 || body[3] != ':') return Fail("bad verbatim text");
        r.type = Reply::Type::kVerbatim;
        r.str.assign(body.substr(4));
      } else {
        r.type = type == '!' ? Reply::Type::kError : Reply::Type::kString;
        r.str.assign(body);
      }
      break;
    }
    case '*':
    case '%':
    case '~':
    case '>':
    case '|': {
      int64_t count = 0;
      if (line == "?") return Fail("streamed replies are not supported");
      if (!ParseInt(line, count)) return Fail("bad length");
      if (type == '*' && count == -1) break;  // protocol 2's nil array
      if (count < 0) return Fail("negative length");
      if (stack_.size() >= kMaxDepth) return Fail("replies nested deeper than 32 levels");
      Frame f;
      f.reply.type = type == '%' || type == '|' ? Reply::Type::kMap
                     : type == '~'              ? Reply::Type::kSet
                                                : Reply::Type::kArray;
      const bool pairs = type == '%' || type == '|';
      // Every element's Reply, charged now: a huge count is refused before it is read.
      if (count > (maxMemory_ - memory_) / kSlot / (pairs ? 2 : 1)) return TooLarge();
      // The division above has bounded count, so neither doubling it nor multiplying by kSlot can
      // overflow. "%2" leaves 4 values to read.
      f.remaining = pairs ? count * 2 : count;
      if (base::Error err = Charge(slot + f.remaining * kSlot)) return err;
      f.attribute = type == '|';
      f.push = type == '>';
      pos_ = next;
      // An empty aggregate gets no frame, as no element would ever arrive to complete it.
      if (f.remaining == 0) {
        haveDone = !f.attribute && !f.push;
        if (haveDone) done = std::move(f.reply);
        return true;
      }
      f.reply.elements.reserve(static_cast<size_t>(std::min<int64_t>(f.remaining, kReserveAtMost)));
      stack_.push_back(std::move(f));
      return true;
    }
    default:
      return Fail(base::Sprintf("unknown reply type %q", type));
  }
  // Charged on the text kept, which for a verbatim text is 4 bytes shorter than what was tested at
  // its header.
  if (base::Error err = Charge(slot + TextCost(r.str.size()))) return err;
  pos_ = next;
  done = std::move(r);
  haveDone = true;
  return true;
}

base::Result<bool> ReplyReader::Next(Reply& out) {
  if (failed_) return base::Error::New("protocol error: the reader failed before");
  for (;;) {
    Reply v;
    bool have = false;
    auto stepped = Step(v, have);
    if (!stepped.ok()) return stepped.error();
    if (!*stepped) return false;
    if (!have && stack_.empty()) memory_ = 0;  // a dropped push or attribute: the reply follows it
    // One value may complete several levels: in "*1\r\n*1\r\n:5\r\n" the 5 completes the inner
    // array, which then completes the outer one.
    while (have) {
      if (stack_.empty()) {
        memory_ = 0;
        out = std::move(v);
        return true;
      }
      Frame& top = stack_.back();
      std::vector<Reply>& elements = top.reply.elements;
      // Grown no further than the count its header announced (and was charged for).
      if (elements.size() == elements.capacity()) {
        // For 3000 announced elements the room asked for is 1024, then 2048, then 3000.
        elements.reserve(elements.size() + static_cast<size_t>(std::min<int64_t>(
                                               top.remaining, std::max<size_t>(elements.size(), kReserveAtMost))));
      }
      elements.push_back(std::move(v));
      if (--top.remaining > 0) break;
      // Moved out before pop_back, which destroys what top refers to.
      Frame f = std::move(top);
      stack_.pop_back();
      // A push or attribute inside an aggregate ends the folding here without lowering the
      // parent's remaining, so it takes no element's place in the reply.
      have = !f.attribute && !f.push;
      if (have) {
        v = std::move(f.reply);
      } else if (stack_.empty()) {  // a dropped push or attribute: the reply follows it
        memory_ = 0;
      }
    }
  }
}

}  // namespace redis
