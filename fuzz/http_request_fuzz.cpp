// The HTTP layer's own parsing over hostile text: the request target (path decoding, the
// query, routing) and the header values the server acts on.
//
// Input: the first line is "METHOD TARGET"; the next three lines are an Accept-Encoding, an
// If-None-Match and an Authorization value.
// Properties: nothing crashes or hangs; a decoded path is UTF-8 without control characters,
// its segments hold no '/' and none is "." or "..", and it is "/" + the segments joined by '/';
// encoding each segment and decoding again gives the same segments; a parsed query keeps to
// its limit; a route match has one value per parameter name, non-empty except a rest one;
// credentials split from an Authorization value have no spaces.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/base/utf8.h"
#include "platform/http/header_values.h"
#include "platform/http/router.h"
#include "platform/http/target.h"

namespace {

http::Response Ok(const http::Request&) { return http::Response(200); }

const http::Router& TheRouter() {
  static const http::Router* router = [] {
    auto* r = new http::Router();
    for (const char* p : {"/v1/config", "/v1/config/watch", "/v1/config/{table}", "/v1/config/{table}/{id}",
                          "/v1/releases/{n}/rollback", "/assets/{file*}", "/"}) {
      (void)r->Add("GET", p, http::Handler::Inline(Ok));
    }
    (void)r->Add("POST", "/v1/config/{table}", http::Handler::Inline(Ok));
    return r;
  }();
  return *router;
}

void CheckPath(std::string_view raw) {
  auto decoded = http::DecodePath(raw);
  if (!decoded.ok()) return;
  FUZZ_CHECK(base::IsUTF8(decoded->path));
  std::string joined;
  std::string reencoded;
  for (const auto& seg : decoded->segments) {
    FUZZ_CHECK(seg.find('/') == std::string::npos);
    FUZZ_CHECK(seg != "." && seg != "..");
    for (char c : seg) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    joined += "/" + seg;
    reencoded += "/" + http::EscapeSegment(seg);
  }
  FUZZ_CHECK(decoded->path == (joined.empty() ? "/" : joined));
  auto again = http::DecodePath(reencoded.empty() ? "/" : reencoded);
  FUZZ_CHECK(again.ok() && again->segments == decoded->segments);

  const http::Match m = TheRouter().Find("GET", decoded->segments);
  if (m.kind == http::Match::Kind::kFound) {
    FUZZ_CHECK(m.params.size() == m.route->paramNames.size());
    for (const auto& [name, value] : m.params) {
      FUZZ_CHECK(name == "file" || !value.empty());
    }
  }
  if (m.kind == http::Match::Kind::kMethodNotAllowed) FUZZ_CHECK(!m.allow.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = fuzz::Lines(fuzz::Text(data, size));
  if (lines.empty()) return 0;
  std::string_view first = lines[0];
  const size_t space = first.find(' ');
  const std::string_view target = space == std::string_view::npos ? first : first.substr(space + 1);
  auto [path, query] = http::SplitTarget(target);
  CheckPath(path);
  auto params = http::ParseQuery(query, 16);
  if (params.ok()) {
    FUZZ_CHECK(params->size() <= 16);
    for (const auto& [n, v] : *params) FUZZ_CHECK(base::IsUTF8(n) && base::IsUTF8(v));
  }
  if (lines.size() > 1) (void)http::AcceptsGzip(lines[1]);
  if (lines.size() > 2) {
    (void)http::IfNoneMatchMatches(lines[2], http::StrongETag("r1"));
    FUZZ_CHECK(http::IfNoneMatchMatches(lines[2], "\"r1\"") == http::IfNoneMatchMatches(lines[2], "W/\"r1\""));
  }
  if (lines.size() > 3) {
    if (auto c = http::SplitAuthorization(lines[3])) {
      FUZZ_CHECK(!c->scheme.empty() && !c->credentials.empty());
      FUZZ_CHECK(c->credentials.find(' ') == std::string_view::npos);
    }
  }
  return 0;
}
