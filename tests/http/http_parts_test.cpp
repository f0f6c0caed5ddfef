// The HTTP layer's pure parts: listen addresses, target decoding, header values, routing,
// event-stream formatting, representations.
#include <gtest/gtest.h>

#include "platform/http/address.h"
#include "platform/http/gzip.h"
#include "platform/http/header_values.h"
#include "platform/http/representation.h"
#include "platform/http/router.h"
#include "platform/http/sse.h"
#include "platform/http/target.h"

namespace http {
namespace {

// Port 0 is accepted and 65536, one past the largest port, is refused. An IPv6 host must stand in
// brackets, which are not kept in the parsed host: "::1:80" is refused because its last group
// could be part of the address or the port.
TEST(ListenAddress, Forms) {
  struct Case {
    const char* text;
    const char* host;
    int port;  // -1: refused
  } cases[] = {
      {"8080", "", 8080},           {":8080", "", 8080},         {"127.0.0.1:80", "127.0.0.1", 80},
      {"localhost:0", "localhost", 0}, {"[::1]:9000", "::1", 9000}, {"[::]:1", "::", 1},
      {"", "", -1},                 {"65536", "", -1},           {"-1", "", -1},
      {"80x", "", -1},              {"::1:80", "", -1},          {"[::1]", "", -1},
      {"[::1]80", "", -1},          {"host name:80", "", -1},    {"host:", "", -1},
      {"[zz]:80", "", -1},          {"00000080", "", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseListenAddress(c.text);
    if (c.port < 0) {
      EXPECT_FALSE(got.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
  // Formatting gives back forms the parser takes: brackets return around a host with colons, and
  // an empty host leaves the port alone.
  EXPECT_EQ(FormatListenAddress({"::1", 80}), "[::1]:80");
  EXPECT_EQ(FormatListenAddress({"", 80}), "80");
}

// The rules hold for the decoded text too, so "%2e%2e" is refused like "..". An escaped slash or
// backslash is refused, as are control bytes and bytes that are not whole UTF-8, such as a lone
// %C3. A plus sign stays a plus in a path.
TEST(Target, DecodePath) {
  struct Case {
    const char* raw;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"/", "/"},
      {"/v1/config/items", "/v1/config/items"},
      {"/a%20b/c", "/a b/c"},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/a+b", "/a+b"},
      {"/a//b/", "/a//b/"},
      {"/a/%2e%2e/b", nullptr},
      {"/a/../b", nullptr},
      {"/a/./b", nullptr},
      {"/..", nullptr},
      {"/a%2Fb", nullptr},
      {"/a%2fb", nullptr},
      {"/a%5Cb", nullptr},
      {"/a\\b", nullptr},
      {"/a%00b", nullptr},
      {"/a%0Ab", nullptr},
      {"/a%ff", nullptr},
      {"/a%C3", nullptr},
      {"/a%ED%A0%80", nullptr},  // a surrogate
      {"/a%", nullptr},
      {"/a%4", nullptr},
      {"/a%zz", nullptr},
      {"/a#b", nullptr},
      {"a/b", nullptr},
      {"", nullptr},
      {"*", nullptr},
      {"http://h/a", nullptr},
  };
  for (const auto& c : cases) {
    auto got = DecodePath(c.raw);
    if (!c.path) {
      EXPECT_FALSE(got.ok()) << c.raw;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.raw << ": " << got.error().Message();
    EXPECT_EQ(got->path, c.path) << c.raw;
  }
  auto segs = DecodePath("/a/%7Bb%7D/");
  ASSERT_TRUE(segs.ok());
  // The leading slash makes no segment, while a trailing one leaves an empty last segment. Braces
  // that come from escapes are plain text here, not a route parameter.
  EXPECT_EQ(segs->segments, (std::vector<std::string>{"a", "{b}", ""}));
  EXPECT_TRUE(DecodePath("/")->segments.empty());
}

TEST(Target, ParseQuery) {
  // Unlike in a path, "+" becomes a space and an escaped slash is allowed. The empty piece between
  // "&&" is dropped, while "flag" and "e=" both give an empty value.
  auto q = ParseQuery("after=3&x=a%20b+c&flag&&e=&s=%2F..", 10);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q, (QueryParams{{"after", "3"}, {"x", "a b c"}, {"flag", ""}, {"e", ""}, {"s", "/.."}}));
  EXPECT_EQ(QueryValue(*q, "x"), "a b c");
  EXPECT_FALSE(QueryValue(*q, "nope"));
  for (const char* bad : {"a=%", "a=%zz", "a=%00", "a=%ff", "%C3=1", "a=b#c"}) {
    EXPECT_FALSE(ParseQuery(bad, 10).ok()) << bad;
  }
  // The second argument bounds the number of parameters: three fit a limit of 3, a fourth makes
  // the whole query fail.
  EXPECT_TRUE(ParseQuery("a&b&c", 3).ok());
  EXPECT_FALSE(ParseQuery("a&b&c&d", 3).ok());
  // Only the first question mark splits; later ones belong to the query.
  EXPECT_EQ(SplitTarget("/a?b=c?d").second, "b=c?d");
  // Escaping goes byte by byte, so the two bytes of ü give two escapes, and a slash is escaped to
  // keep the text one segment.
  EXPECT_EQ(EscapeSegment("a b/ü"), "a%20b%2F%C3%BC");
}

// An entry that names gzip outranks "*", wherever it stands: "*, gzip;q=0" refuses. A malformed
// entry counts as absent, so in "gzip;q=abc, *" the star decides. Any weight above zero accepts,
// even 0.001.
TEST(HeaderValues, AcceptsGzip) {
  struct Case {
    const char* value;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip; q=0.001", true},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},
      {"br", false},
      {"x-gzip", true},
      {"gzip;q=2", false},  // malformed: ignored
      {"gzip;q=abc, *", true},
      {"identity", false},
      {",,,gzip,,", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.gzip) << c.value;
}

// The comparison is weak: a W/ prefix makes no difference. Tags must be quoted, closed and parted
// by commas, so a bare r42 or two tags with only a space between them match nothing.
TEST(HeaderValues, IfNoneMatch) {
  const std::string tag = StrongETag("r42");
  EXPECT_EQ(tag, "\"r42\"");
  struct Case {
    const char* value;
    bool match;
  } cases[] = {
      {"\"r42\"", true},  {"W/\"r42\"", true},   {"\"x\", \"r42\"", true}, {"*", true},
      {"\"r4\"", false},  {"r42", false},        {"\"r42", false},         {"", false},
      {"\"x\" \"r42\"", false}, {" \"a\" ,  W/\"r42\" ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IfNoneMatchMatches(c.value, tag), c.match) << c.value;
}

TEST(HeaderValues, Authorization) {
  auto a = SplitAuthorization("Bearer abc.DEF-_~+/=");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "Bearer");
  EXPECT_EQ(a->credentials, "abc.DEF-_~+/=");
  // The scheme is matched in any case, and several spaces may stand before the token.
  EXPECT_EQ(BearerToken("bearer   tok"), "tok");
  // A missing token, a second word, a quote inside the token or another scheme gives no token at
  // all.
  for (const char* bad : {"", "Bearer", "Bearer ", "Bearer a b", "Bearer a\"b", " tok", "Basic abc"}) {
    EXPECT_FALSE(BearerToken(bad)) << bad;
  }
}

// A handler to register; the routing tests look routes up and never run it.
Response Ok(const Request&) { return Response(status::kOK); }

// Add returns an error, so false means the route was taken. A literal segment wins over a
// parameter, yet "/v1/config/watch/7" still reaches the two-parameter route. An empty segment
// fills no plain parameter, so "/v1/config/" is not found, while "{file*}" takes all the remaining
// segments, or none. A GET route also answers HEAD, and a path known only under other methods
// yields the Allow list instead of not found.
TEST(Router, Matching) {
  Router r;
  ASSERT_FALSE(r.Add("GET", "/v1/config", Handler::Inline(Ok)));
  ASSERT_FALSE(r.Add("GET", "/v1/config/watch", Handler::Inline(Ok)));
  ASSERT_FALSE(r.Add("GET", "/v1/config/{table}", Handler::Inline(Ok)));
  ASSERT_FALSE(r.Add("GET", "/v1/config/{table}/{id}", Handler::Inline(Ok)));
  ASSERT_FALSE(r.Add("POST", "/v1/changes", Handler::Inline(Ok)));
  ASSERT_FALSE(r.Add("PUT", "/v1/tables/{table}", Handler::Inline(Ok)));
  ASSERT_FALSE(r.Add("POST", "/v1/releases/{n}/rollback", Handler::Inline(Ok)));
  ASSERT_FALSE(r.Add("GET", "/assets/{file*}", Handler::Inline(Ok)));
  ASSERT_FALSE(r.Add("GET", "/", Handler::Inline(Ok)));
  struct Case {
    const char* method;
    const char* path;
    Match::Kind kind;
    const char* pattern;  // kFound
    const char* params;   // "name=value;..." / the Allow header
  } cases[] = {
      {"GET", "/v1/config", Match::Kind::kFound, "/v1/config", ""},
      {"HEAD", "/v1/config", Match::Kind::kFound, "/v1/config", ""},
      {"GET", "/v1/config/watch", Match::Kind::kFound, "/v1/config/watch", ""},
      {"GET", "/v1/config/items", Match::Kind::kFound, "/v1/config/{table}", "table=items;"},
      {"GET", "/v1/config/items/7", Match::Kind::kFound, "/v1/config/{table}/{id}", "table=items;id=7;"},
      {"GET", "/v1/config/watch/7", Match::Kind::kFound, "/v1/config/{table}/{id}", "table=watch;id=7;"},
      {"GET", "/v1/config/a b", Match::Kind::kFound, "/v1/config/{table}", "table=a b;"},
      {"GET", "/v1/config/", Match::Kind::kNotFound, "", ""},
      {"GET", "/v1/config//7", Match::Kind::kNotFound, "", ""},
      {"GET", "/v1/config/items/7/x", Match::Kind::kNotFound, "", ""},
      {"GET", "/v2", Match::Kind::kNotFound, "", ""},
      {"POST", "/v1/config", Match::Kind::kMethodNotAllowed, "", "GET, HEAD"},
      {"DELETE", "/v1/changes", Match::Kind::kMethodNotAllowed, "", "POST"},
      {"GET", "/v1/releases/3/rollback", Match::Kind::kMethodNotAllowed, "", "POST"},
      {"POST", "/v1/releases/3/rollback", Match::Kind::kFound, "/v1/releases/{n}/rollback", "n=3;"},
      {"GET", "/assets/js/app.js", Match::Kind::kFound, "/assets/{file*}", "file=js/app.js;"},
      {"GET", "/assets", Match::Kind::kFound, "/assets/{file*}", "file=;"},
      {"GET", "/", Match::Kind::kFound, "/", ""},
      {"BREW", "/", Match::Kind::kMethodNotAllowed, "", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    // Find takes decoded segments, so each path goes through DecodePath first, as a target would.
    auto path = DecodePath(c.path);
    ASSERT_TRUE(path.ok()) << c.path;
    const Match m = r.Find(c.method, path->segments);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    if (m.kind == Match::Kind::kFound) {
      EXPECT_EQ(m.route->pattern, c.pattern) << c.path;
      std::string params;
      // Parameters are joined in the order Find returns them, which the table expects to be that
      // of the pattern: "table=items;id=7;".
      for (const auto& [n, v] : m.params) params += n + "=" + v + ";";
      EXPECT_EQ(params, c.params) << c.path;
    } else if (m.kind == Match::Kind::kMethodNotAllowed) {
      EXPECT_EQ(m.allow, c.params) << c.path;
    }
  }
}

TEST(Router, RefusesBadRoutes) {
  Router r;
  ASSERT_FALSE(r.Add("GET", "/a/{x}", Handler::Inline(Ok)));
  // Each pair breaks one rule, among them a lower-case method, an unclosed or repeated name, a
  // name starting with a digit, and a rest parameter that is not last. "/a/{y}" clashes with the
  // "/a/{x}" already there, since the parameter's name does not tell two routes apart.
  for (auto [method, pattern] : std::vector<std::pair<const char*, const char*>>{
           {"get", "/a"}, {"GET", "a"}, {"GET", "/a/{}"}, {"GET", "/a/{x"}, {"GET", "/{1x}"},
           {"GET", "/{x}/{x}"}, {"GET", "/{rest*}/a"}, {"GET", "/a%20"}, {"GET", "/a/{y}"}, {"", "/"}}) {
    EXPECT_TRUE(r.Add(method, pattern, Handler::Inline(Ok))) << method << " " << pattern;
  }
  // The same shape under another method is no clash.
  EXPECT_FALSE(r.Add("POST", "/a/{y}", Handler::Inline(Ok)));
}

TEST(Sse, Format) {
  EXPECT_EQ(SseEvent("release", "{\"n\":3}", "3"), "id: 3\nevent: release\ndata: {\"n\":3}\n\n");
  // LF, CRLF and a lone CR each end a line, and every line gets its own data field; a raw break
  // would otherwise cut the payload short or start another field.
  EXPECT_EQ(SseEvent("", "a\nb\r\nc\rd"), "data: a\ndata: b\ndata: c\ndata: d\n\n");
  // Line breaks are removed from the id and the event name, which have to fit on one line. Empty
  // data still writes its data field, because a client dispatches no event without one.
  EXPECT_EQ(SseEvent("x\ny", "", "1\r2"), "id: 12\nevent: xy\ndata: \n\n");
  EXPECT_EQ(SseComment("ping"), ": ping\n\n");
}

// Builds a GET request with its decoded path given by hand, so no parsing takes part. Since set
// replaces, a header name given twice keeps its last value.
Request MakeRequest(std::vector<std::pair<std::string, std::string>> headers) {
  Request::Message m;
  m.method(boost::beast::http::verb::get);
  m.target("/x");
  for (auto& [n, v] : headers) m.set(n, v);
  return Request(std::move(m), DecodedPath{"/x", {"x"}}, {}, Peer{}, 1);
}

TEST(Representation, ConditionalAndGzip) {
  // 4000 equal bytes shrink a great deal, so a compressed form is there for the checks below.
  const std::string body(4000, 'a');
  const Representation rep = MakeRepresentation(body, "application/json", StrongETag("r7"), "no-cache");
  ASSERT_TRUE(rep.gzip);
  EXPECT_EQ(*Gunzip(*rep.gzip, 1 << 20), body);

  Response plain = Represent(MakeRequest({}), rep);
  EXPECT_EQ(plain.Status(), 200u);
  EXPECT_EQ(*plain.Body(), body);
  EXPECT_EQ(plain.HeaderValue("ETag"), "\"r7\"");
  // Vary is sent with the plain form too, so that a cache does not give one client's encoding to
  // another.
  EXPECT_EQ(plain.HeaderValue("Vary"), "Accept-Encoding");

  Response gz = Represent(MakeRequest({{"Accept-Encoding", "gzip, br"}}), rep);
  EXPECT_EQ(gz.HeaderValue("Content-Encoding"), "gzip");
  // A strong tag stands for exact bytes, so the compressed form needs a tag of its own.
  EXPECT_EQ(gz.HeaderValue("ETag"), "\"r7-gzip\"");
  EXPECT_EQ(gz.Body(), rep.gzip);

  // The tag of either form confirms the client's copy, even though these requests accept no gzip:
  // both come from the same r7 content.
  for (const char* tag : {"\"r7\"", "\"r7-gzip\"", "W/\"r7\""}) {
    Response nm = Represent(MakeRequest({{"If-None-Match", tag}}), rep);
    EXPECT_EQ(nm.Status(), 304u) << tag;
    EXPECT_FALSE(nm.Body());
    EXPECT_EQ(nm.HeaderValue("Cache-Control"), "no-cache");
  }
  EXPECT_EQ(Represent(MakeRequest({{"If-None-Match", "\"r6\""}}), rep).Status(), 200u);
  EXPECT_FALSE(Gunzip("not gzip", 100).ok());
  // The second argument bounds the unpacked size: 4000 bytes do not fit in 100, and the result is
  // an error, not a shortened body.
  EXPECT_FALSE(Gunzip(*rep.gzip, 100).ok());
}

// A header with a line break in its value or a space in its name is dropped whole, not cleaned up,
// and so is a Content-Length set by hand. Only X-Ok is left, and the chained calls go on after a
// dropped one.
TEST(Response, HeadersCannotSplitTheAnswer) {
  Response r(200);
  r.Header("X-Ok", "v").Header("X-Bad", "a\r\nSet-Cookie: x").Header("Bad Name", "v").Header("Content-Length", "1");
  EXPECT_EQ(r.HeaderBlock(), "X-Ok: v\r\n");
}

}  // namespace
}  // namespace http
