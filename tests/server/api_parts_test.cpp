// The configuration server's pieces that need no server: the role order, the watch request
// and id reading, token texts and names, and the settings read from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "modules/config/api/roles.h"
#include "modules/config/api/settings.h"
#include "modules/config/api/token_text.h"
#include "modules/config/api/watch_query.h"

namespace configapi {
namespace {

TEST(Roles, EachOrderedRoleIncludesThoseBeforeIt) {
  const Role order[] = {Role::kReader, Role::kEditor, Role::kOperator, Role::kAdmin};
  for (size_t held = 0; held < std::size(order); ++held) {
    for (size_t needed = 0; needed < std::size(order); ++needed) {
      EXPECT_EQ(Allows(order[held], order[needed]), held >= needed)
          << RoleName(order[held]) << " for a route of " << RoleName(order[needed]);
    }
  }
  // Admin includes every role, also one outside the order (its bit is set whatever comes).
  EXPECT_NE(kRoles[3].includes & (RoleSet{1} << 7), 0u);
  for (const RoleInfo& r : kRoles) EXPECT_EQ(ParseRole(r.name), r.role);
  EXPECT_FALSE(ParseRole("Admin"));
  EXPECT_FALSE(ParseRole(""));
  EXPECT_EQ(RoleNames(), "reader, editor, operator, admin");
}

TEST(WatchQuery, Counts) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0}, {"17", 17}, {"0017", 17}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt}, {"99999999999999999999", std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt},
      {"１", std::nullopt},  // a full-width digit
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCount(c.text), c.want) << c.text;
}

TEST(WatchQuery, EventStreamFromAccept) {
  struct Case {
    const char* accept;
    bool want;
  } cases[] = {
      {"text/event-stream", true},
      {"TEXT/Event-Stream", true},
      {"application/json, text/event-stream;q=0.5", true},
      {"text/event-stream; charset=utf-8", true},
      {"text/event-stream;q=0", false},
      {"text/event-stream; q=0.000", false},
      {"text/event-streams", false},
      {"*/*", false},
      {"", false},
      {";;;,,,", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WantsEventStream(c.accept), c.want) << c.accept;
}

TEST(WatchQuery, Requests) {
  using O = std::optional<std::string_view>;
  struct Case {
    O after, accept, lastEventId;
    bool ok;
    bool stream;
    std::optional<int64_t> from;
  } cases[] = {
      {"5", O(), O(), true, false, 5},
      {O(), O(), O(), false},                          // a long-poll needs after
      {"x", O(), O(), false},
      {"5", "text/event-stream", O(), true, true, 5},
      {O(), "text/event-stream", O(), true, true, O()},  // from the current release
      {"5", "text/event-stream", " 9 ", true, true, 9},  // Last-Event-ID wins
      {O(), "text/event-stream", "nine", false},
      {"5", O(), "nine", true, false, 5},  // a long-poll ignores Last-Event-ID
  };
  for (const Case& c : cases) {
    auto w = ReadWatchRequest(c.after, c.accept, c.lastEventId);
    ASSERT_EQ(w.ok(), c.ok) << c.after.value_or("-") << " " << c.accept.value_or("-") << " " << c.lastEventId.value_or("-");
    if (!c.ok) continue;
    EXPECT_EQ(w->stream, c.stream);
    EXPECT_EQ(w->after, c.from);
  }
}

TEST(TokenText, NewTokensAreLongRandomAndHashedAsGiven) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto t = NewTokenText();
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->size(), kTokenChars);
    EXPECT_TRUE(t->starts_with(kTokenPrefix));
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4), std::string::npos);
    EXPECT_TRUE(seen.insert(*t).second);
  }
  // SHA-256 of "abc", a published test vector.
  EXPECT_EQ(DigestHex(HashToken("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TokenDigest back{};
  ASSERT_TRUE(ParseDigestHex(DigestHex(HashToken("x")), &back));
  EXPECT_TRUE(SameDigest(back, HashToken("x")));
  EXPECT_FALSE(SameDigest(back, HashToken("y")));
  EXPECT_FALSE(ParseDigestHex("zz", &back));
  EXPECT_FALSE(ParseDigestHex(std::string(64, 'g'), &back));
}

TEST(TokenText, Names) {
  for (const char* ok : {"game-eu-1", "a", "ops.backup_2", std::string(64, 'n').c_str()}) EXPECT_FALSE(CheckTokenName(ok)) << ok;
  for (std::string bad : {"", "-lead", ".x", "a b", "a/b", "名字", "a\nb", std::string(65, 'n')}) {
    EXPECT_TRUE(CheckTokenName(bad)) << bad;
  }
}

// Settings from the environment (no configuration file: every other key takes its default).
TEST(Settings, FromTheEnvironment) {
  struct Case {
    const char* var;
    const char* value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"SERVER_WATCH_HOLD", "45s", nullptr},
      {"SERVER_WATCH_HOLD", "0.5s", "server.watch.hold"},
      {"SERVER_WATCH_HOLD", "11m", "server.watch.hold"},
      {"SERVER_WATCH_HOLD", "soon", "server.watch.hold"},
      {"SERVER_IOTHREADS", "4", nullptr},
      {"SERVER_IOTHREADS", "65", "from 1 to 64"},
      {"SERVER_IOTHREADS", "2x", "server.ioThreads"},
      {"SERVER_TOKENS_REFRESH", "6s", "server.tokens.refresh"},
      {"SERVER_TLS_CERTFILE", "/x.pem", "go together"},
      {"SERVER_ACCESSLOG", "off", nullptr},
      {"SERVER_WATCH_HOLD", "", nullptr},  // set but empty: the default
  };
  for (const Case& c : cases) {
    setenv(c.var, c.value, 1);
    auto s = ReadServerSettings("9000", "x", {});
    unsetenv(c.var);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.var << "=" << c.value << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s.ok()) << c.var << "=" << c.value;
      EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
    }
  }
  setenv("SERVER_WATCH_HOLD", "45s", 1);
  setenv("SERVER_ACCESSLOG", "off", 1);
  auto s = ReadServerSettings("9000", "eu", {});
  unsetenv("SERVER_WATCH_HOLD");
  unsetenv("SERVER_ACCESSLOG");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->watchHold, std::chrono::seconds(45));
  EXPECT_FALSE(s->accessLog);
  EXPECT_EQ(s->address, "9000");
  EXPECT_EQ(s->recheck, std::chrono::seconds(10));
}

}  // namespace
}  // namespace configapi
