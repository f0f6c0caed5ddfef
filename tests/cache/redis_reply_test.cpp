// The protocol reader (both versions, any split of the bytes, hostile input), the command
// encoding, key slots and the command table.
#include <gtest/gtest.h>

#include "platform/redis/commands.h"
#include "platform/redis/reply.h"
#include "platform/redis/slot.h"

namespace {

using Type = redis::Reply::Type;

// A reply written back compactly, to compare whole trees.
std::string Show(const redis::Reply& r) {
  // Each type gets a mark of its own, so a reply with the right text but the wrong type does not
  // compare equal. Doubles and big numbers are shown by their text, which keeps rounding out of
  // the comparison, while a boolean is read from integer.
  switch (r.type) {
    case Type::kNil: return "nil";
    case Type::kStatus: return "+" + r.str;
    case Type::kString: return "$" + r.str;
    case Type::kError: return "-" + r.str;
    case Type::kInteger: return ":" + std::to_string(r.integer);
    case Type::kDouble: return "," + r.str;
    case Type::kBool: return r.integer ? "#t" : "#f";
    case Type::kBigNumber: return "(" + r.str;
    case Type::kVerbatim: return "=" + r.str;
    case Type::kArray:
    case Type::kMap:
    case Type::kSet: {
      std::string out = r.type == Type::kArray ? "[" : r.type == Type::kMap ? "{" : "~[";
      // A map holds its keys and values in turn in one flat list, so two pairs make four elements:
      // "{+a :1 +b #t}".
      for (size_t i = 0; i < r.elements.size(); ++i) out += (i ? " " : "") + Show(r.elements[i]);
      return out + (r.type == Type::kMap ? "}" : "]");
    }
  }
  return "?";
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every reply in `wire`, fed in pieces of `step` bytes.
std::string ReadAll(std::string_view wire, size_t step) {
  // One reader is kept across all pieces, since a reply cut in two can only be finished from what
  // it has already stored.
  redis::ReplyReader reader;
  std::string out;
  // The loop also runs with at equal to the size, where substr gives an empty piece: the reader
  // must cope with being fed nothing. A step of 0 would never advance, so wire must not be empty
  // when its size is used as the step.
  for (size_t at = 0; at <= wire.size(); at += step) {
    reader.Feed(wire.substr(at, step));
    redis::Reply r;
    // One piece may complete several replies, so Next is called until it yields false, meaning
    // that more bytes are needed. An error ends the reading, with the replies found before it kept
    // in front of the message.
    for (;;) {
      auto got = reader.Next(r);
      if (!got.ok()) return out + "ERROR " + got.error().Message();
      if (!*got) break;
      out += (out.empty() ? "" : " | ") + Show(r);
    }
  }
  return out;
}

TEST(RedisReply, BothProtocolVersionsInAnySplit) {
  struct Case {
    std::string wire;
    std::string want;
  };
  const Case cases[] = {
      {"+OK\r\n", "+OK"},
      {"-ERR wrong\r\n", "-ERR wrong"},
      {":-42\r\n", ":-42"},
      {std::string("$5\r\na\r\nb\0\r\n", 11), std::string("$a\r\nb\0", 6)},
      {"$0\r\n\r\n", "$"},
      {"$-1\r\n*-1\r\n_\r\n", "nil | nil | nil"},
      {"*3\r\n:1\r\n*1\r\n+x\r\n$1\r\ny\r\n", "[:1 [+x] $y]"},
      {"*0\r\n%0\r\n~0\r\n", "[] | {} | ~[]"},
      {"%2\r\n+a\r\n:1\r\n+b\r\n#t\r\n", "{+a :1 +b #t}"},
      {"~2\r\n,1.5\r\n,inf\r\n", "~[,1.5 ,inf]"},
      {"(12345678901234567890123\r\n", "(12345678901234567890123"},
      {"=8\r\ntxt:some\r\n", "=some"},
      {"!9\r\nERR bulky\r\n", "-ERR bulky"},
      // Out-of-band pushes and attributes are dropped; the reply follows.
      {">2\r\n+invalidate\r\n*1\r\n$1\r\nk\r\n:7\r\n", ":7"},
      {"|1\r\n+ttl\r\n:3\r\n$2\r\nok\r\n", "$ok"},
      {"*2\r\n|1\r\n+a\r\n+b\r\n:1\r\n:2\r\n", "[:1 :2]"},
  };
  for (const Case& c : cases) {
    // Small steps cut inside headers, texts and CRLF pairs. The 11-byte "$5" case in steps of 3
    // arrives as "$5\r", "\na\r", "\nb\0" and "\r\n", so the CR and LF of its header come in
    // different pieces.
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.wire.size()}) {
      EXPECT_EQ(ReadAll(c.wire, step), c.want) << "step " << step << ": " << c.wire;
    }
  }
}

TEST(RedisReply, HostileRepliesAreRefusedNotObeyed) {
  struct Case {
    std::string wire;
    const char* error;
  };
  // Several of these are headers with nothing after them, so the refusal must come from the
  // announced size, before any content arrives. 536870912 is exactly 512 MiB: it passes the limit
  // on a text's length and fails on the memory bound, whereas 2147483648 fails on the length
  // itself. A map of 4000000 pairs counts as 8000000 elements.
  const Case cases[] = {
      {"?what\r\n", "unknown reply type"},
      {":12a\r\n", "bad integer"},
      {":99999999999999999999\r\n", "bad integer"},
      {"$-2\r\n", "negative length"},
      {"$ 1\r\n", "bad length"},
      {"$2147483648\r\n", "bulk text longer than 512 MiB"},
      {"*-5\r\n", "negative length"},
      {"*9000000\r\n", "reply would take more than 512 MiB of memory"},
      {"%4000000\r\n", "reply would take more than 512 MiB of memory"},
      {"$536870912\r\n", "reply would take more than 512 MiB of memory"},
      {"$3\r\nabcXY", "bulk text not ended by CRLF"},
      {"$?\r\n", "streamed replies are not supported"},
      {"#x\r\n", "bad boolean"},
      {",1.5.5\r\n", "bad double"},
      {"=3\r\ntxt\r\n", "bad verbatim text"},
      {Repeat("*1\r\n", 40),
       "replies nested deeper than 32 levels"},
      {"+" + std::string(70 * 1024, 'x'), "header line longer than 64 KiB"},
  };
  for (const Case& c : cases) {
    const std::string got = ReadAll(c.wire, c.wire.size());
    // Only the start of the wire is printed, as the longest case is 70 KiB.
    EXPECT_NE(got.find(std::string("ERROR protocol error: ") + c.error), std::string::npos) << c.wire.substr(0, 40) << ": " << got;
  }
  // A failed reader stays failed: the connection is not trusted again.
  redis::ReplyReader reader;
  // A valid +OK follows the bad line, so a reader that merely skipped the line would succeed on
  // the second call.
  reader.Feed("?\r\n+OK\r\n");
  redis::Reply r;
  EXPECT_FALSE(reader.Next(r).ok());
  EXPECT_FALSE(reader.Next(r).ok());
}

// What a reply takes in memory, not its bytes on the wire, is held to the bound: a value
// costs its Reply however short it is sent.
TEST(RedisReply, MemoryBoundCountsEachValuesOverhead) {
  constexpr int64_t kBound = 1 << 20;
  // The counts below are derived from the size of a Reply, so the cases stay at the edge of the
  // bound when the struct grows or shrinks.
  const size_t slot = sizeof(redis::Reply);
  // Elements that fit (or not) in the bound, small on the wire.
  auto integers = [](size_t n) { return "*" + std::to_string(n) + "\r\n" + Repeat(":1\r\n", static_cast<int>(n)); };
  auto texts = [](size_t n, size_t len) {
    std::string out = "*" + std::to_string(n) + "\r\n";
    for (size_t i = 0; i < n; ++i) out += "$" + std::to_string(len) + "\r\n" + std::string(len, 'x') + "\r\n";
    return out;
  };
  struct Case {
    const char* name;
    std::string wire;
    bool fits;
  };
  // If slot were 64, the bound of 1048576 would hold 16384 Replies: the first case sends 16382,
  // leaving room for the outer array, and the second 16385, which is too many by themselves. In
  // the third, each text is allowed 32 bytes beyond its 200 and its Reply. In the last, 5242 texts
  // come to 1048400 bytes, just inside the bound until their Replies are added.
  const Case cases[] = {
      {"integers within the bound", integers(kBound / slot - 2), true},
      {"integers whose Replies pass it, in a tenth of its bytes", integers(kBound / slot + 1), false},
      {"texts whose allocations fit", texts(kBound / (slot + 232), 200), true},
      {"texts whose allocations pass it", texts(kBound / 200, 200), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra quarter is for the last case, whose headers and CRLFs bring each text to 208 bytes
    // and the wire to 1090343, a little over the bound itself.
    ASSERT_LT(c.wire.size(), static_cast<size_t>(kBound) + kBound / 4) << "small on the wire";
    for (size_t step : {size_t{4096}, c.wire.size()}) {
      redis::ReplyReader reader(kBound);
      std::string outcome = "incomplete";
      for (size_t at = 0; at < c.wire.size() && outcome == "incomplete"; at += step) {
        reader.Feed(std::string_view(c.wire).substr(at, step));
        redis::Reply r;
        auto got = reader.Next(r);
        if (!got.ok()) outcome = got.error().Message();
        if (got.ok() && *got) outcome = "read";
      }
      EXPECT_EQ(outcome, c.fits ? "read" : "protocol error: reply would take more than 1 MiB of memory") << step;
    }
  }
  // The bound is one reply's: the next one starts afresh.
  redis::ReplyReader reader(kBound);
  redis::Reply r;
  for (int i = 0; i < 3; ++i) {
    // Each reply takes about half the bound, so a count carried over from one to the next would
    // pass it by the third.
    reader.Feed(integers(kBound / slot / 2));
    auto got = reader.Next(r);
    ASSERT_TRUE(got.ok() && *got) << (got.ok() ? "incomplete" : got.error().Message());
  }
}

TEST(RedisReply, CommandsAreEncodedBinarySafe) {
  std::string out;
  // The explicit length of 5 keeps the NUL and what follows it; a plain literal would end there.
  redis::AppendCommand(out, {"SET", "k", std::string("a\r\n\0b", 5)});
  EXPECT_EQ(out, std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\na\r\n\0b\r\n", 31));
}

TEST(RedisSlot, KnownSlotsAndHashTags) {
  EXPECT_EQ(redis::Crc16("123456789"), 0x31C3);  // the XMODEM check value
  EXPECT_EQ(redis::KeySlot("foo"), 12182);
  // Only the text between the first { and the next } is hashed, which puts related keys in one
  // slot.
  EXPECT_EQ(redis::KeySlot("{user1000}.following"), redis::KeySlot("{user1000}.followers"));
  EXPECT_EQ(redis::KeySlot("{user1000}.following"), redis::KeySlot("user1000"));
  EXPECT_EQ(redis::KeySlot("foo{}{bar}"), redis::KeySlot("foo{}{bar}"));
  EXPECT_NE(redis::KeySlot("foo{}{bar}"), redis::KeySlot("bar"));  // an empty tag hashes the whole key
  // The tag runs from the first { to the first } after it, so it is "{bar" with its brace. That
  // key has no closing brace of its own and is hashed whole.
  EXPECT_EQ(redis::KeySlot("foo{{bar}}zap"), redis::KeySlot("{bar"));
}

TEST(RedisCommands, TableFromACommandReply) {
  // Two entries shaped as the server gives them, one with a subcommand.
  redis::ReplyReader reader;
  // An entry begins with name, arity, flags, first key, last key and step; the last of its ten
  // elements lists the subcommands, which have the same beginning.
  reader.Feed(
      "*2\r\n"
      "*10\r\n$3\r\nget\r\n:2\r\n*2\r\n+readonly\r\n+fast\r\n:1\r\n:1\r\n:1\r\n*0\r\n*0\r\n*0\r\n*0\r\n"
      "*10\r\n$6\r\nobject\r\n:-2\r\n*0\r\n:0\r\n:0\r\n:0\r\n*0\r\n*0\r\n*0\r\n"
      "*1\r\n*7\r\n$15\r\nobject|encoding\r\n:3\r\n*1\r\n+readonly\r\n:2\r\n:2\r\n:1\r\n*0\r\n");
  redis::Reply reply;
  ASSERT_TRUE(*reader.Next(reply));
  const redis::CommandTable t = redis::CommandTable::FromReply(reply);
  // The table was given "get" in lower case, so the lookup must ignore case.
  const auto* get = t.Find({"GET", "k"});
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->firstKey, 1);
  EXPECT_TRUE(get->readOnly);
  // The first two words together select "object|encoding". Its first key is 2, counting the
  // command name as 0.
  const auto* enc = t.Find({"OBJECT", "ENCODING", "k"});
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->firstKey, 2);
  // FREQ is not among the listed subcommands, so the lookup falls back to the entry of OBJECT
  // itself, whose first key is 0.
  EXPECT_EQ(t.Find({"OBJECT", "FREQ", "k"})->firstKey, 0);
  EXPECT_EQ(t.Find({"NOSUCH"}), nullptr);
}

}  // namespace
