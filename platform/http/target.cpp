/*
 * Turns the raw request target into decoded path segments and query parameters, and encodes text
 * the other way. Both parsers cut the raw text at its separators first and decode each piece
 * afterwards through one shared routine, so an escaped separator can never act as a real one. The
 * first bad piece ends the parse with an error.
 */
#include "platform/http/target.h"

#include "platform/base/utf8.h"

namespace http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Part { kSegment, kQuery };

// Percent-decodes `raw` into `out`; the error is the detail of a 400 answer.
base::Error Decode(std::string_view raw, Part part, std::string& out) {
  const char* where = part == Part::kSegment ? "the path" : "the query";
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool encoded = false;
    if (c == '%') {
      // Both digits must lie inside the piece: "%41" passes with index 2 below size 3, while "%4"
      // is refused. "%2F" gives 2 * 16 + 15 = 47, a '/'. The branches below see raw characters
      // only, so "%2B" stays '+' in a query and "%23" is accepted.
      const int hi = i + 2 < raw.size() ? HexValue(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) return base::Error::New(std::string("invalid percent-encoding in ") + where);
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
      encoded = true;
    } else if (c == '+' && part == Part::kQuery) {
      c = ' ';
    } else if (c == '#') {
      return base::Error::New(std::string("a '#' in ") + where);
    }
    // Where char is signed, bytes from 0x80 up are negative and would fail the control-character
    // test, refusing all non-ASCII text.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return base::Error::New(std::string("a control character in ") + where);
    if (part == Part::kSegment && (c == '\\' || (encoded && c == '/'))) {
      return base::Error::New(c == '/' ? "an encoded slash in a path segment" : "a backslash in the path");
    }
    out.push_back(c);
  }
  // Checked on the whole piece, because one character may span several escapes, as in "%C3%A9".
  if (!base::IsUTF8(out)) return base::Error::New(std::string("invalid UTF-8 in ") + where);
  return {};
}

}  // namespace

base::Result<DecodedPath> DecodePath(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return base::Error::New("the target does not start with '/'");
  DecodedPath out;
  out.path.reserve(rawPath.size());
  std::string segment;
  std::string_view rest = rawPath.substr(1);
  // Without this case the loop would store one empty segment for "/".
  if (rest.empty()) {
    out.path = "/";
    return out;
  }
  for (;;) {
    const size_t slash = rest.find('/');
    if (auto err = Decode(rest.substr(0, slash), Part::kSegment, segment)) return err;
    // Tested after decoding, so "%2e%2e" is caught too. Longer names such as "..." pass.
    if (segment == "." || segment == "..") return base::Error::New("a \".\" or \"..\" segment in the path");
    out.path += '/';
    out.path += segment;
    out.segments.push_back(segment);
    // Leaving only after the segment is stored keeps the trailing empty one: "/a/" gives "a" and
    // "".
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

base::Result<QueryParams> ParseQuery(std::string_view query, size_t maxParams) {
  QueryParams out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Exactly `maxParams` parameters are accepted. Empty pairs, as in "a=1&&b=2", were skipped
    // above and do not count.
    if (out.size() >= maxParams) return base::Error::New("too many query parameters");
    // Only the first '=' splits, so "a=b=c" gives the value "b=c".
    const size_t eq = pair.find('=');
    std::string name, value;
    if (auto err = Decode(pair.substr(0, eq), Part::kQuery, name)) return err;
    if (eq != std::string_view::npos) {
      if (auto err = Decode(pair.substr(eq + 1), Part::kQuery, value)) return err;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The view points into `params` and is valid only while that is unchanged. For "a=1&a=2" the
// answer is "1"; a present but empty value differs from nullopt.
std::optional<std::string_view> QueryValue(const QueryParams& params, std::string_view name) {
  for (const auto& [n, v] : params) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

// Both views point into the caller's text. "/a?b?c" gives "/a" and "b?c"; "/a?" and "/a" both give
// an empty query.
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::string EscapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Unsigned, so that the shift below gives a table index from 0 to 15: byte 0xC3 becomes "%C3".
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace http
