/*
 * Each parser walks its header by trimming and shrinking string views, so nothing is copied while
 * reading. The list parsers take one comma-separated element per turn, and the Authorization
 * functions build on each other, the Bearer one adding a scheme check to the general split.
 * Schemes and credentials handed back are views into the argument and must not outlive it.
 */
#include "platform/http/header_values.h"

#include <algorithm>

namespace http {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The q-value of one Accept-Encoding element's parameters (";q=0.5"), 1 when absent, and -1
// when malformed (the element is then ignored).
int QValueThousandths(std::string_view params) {
  int q = 1000;
  // Parameters other than q are skipped, and a later valid q replaces an earlier one.
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    p.remove_prefix(2);
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (p.empty() || p.size() > 5 || (p[0] != '0' && p[0] != '1')) return -1;
    int value = (p[0] - '0') * 1000;
    if (p.size() > 1) {
      if (p[1] != '.') return -1;
      // Integer thousandths avoid floating point: "0.25" adds 2*100 and 5*10 for 250. The
      // five-character cap above leaves at most three decimals, so the scale runs 100, 10, 1.
      int scale = 100;
      for (char c : p.substr(2)) {
        if (c < '0' || c > '9') return -1;
        value += (c - '0') * scale;
        scale /= 10;
      }
    }
    // The first digit may be 1 with non-zero decimals: "1.5" reaches 1500 and is refused here,
    // while "1.000" stays at 1000.
    if (value > 1000) return -1;
    q = value;
  }
  return q;
}

bool IsToken68(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, whatever the locale; other bytes must be equal.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  // -1 means not named, which must stay distinct from 0, named but refused. For "gzip;q=0, *" gzip
  // ends at 0 and star at 1000, and the answer is no because an explicit gzip entry outranks the
  // wildcard.
  int gzip = -1, star = -1;
  while (!acceptEncoding.empty()) {
    const size_t comma = acceptEncoding.find(',');
    const std::string_view element = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const size_t semi = element.find(';');
    const std::string_view coding = Trim(element.substr(0, semi));
    const int q = QValueThousandths(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
    if (q < 0) continue;
    if (EqualsIgnoreCase(coding, "gzip") || EqualsIgnoreCase(coding, "x-gzip")) {
      // Both spellings feed one value and the highest wins, so "gzip;q=0, x-gzip" admits gzip.
      gzip = std::max(gzip, q);
    } else if (coding == "*") {
      star = std::max(star, q);
    }
  }
  if (gzip >= 0) return gzip > 0;
  return star > 0;
}

std::string StrongETag(std::string_view opaque) {
  std::string out;
  out.reserve(opaque.size() + 2);
  out += '"';
  out += opaque;
  out += '"';
  return out;
}

bool IfNoneMatchMatches(std::string_view ifNoneMatch, std::string_view etag) {
  if (etag.size() >= 2 && etag.substr(0, 2) == "W/") etag.remove_prefix(2);
  std::string_view s = Trim(ifNoneMatch);
  // The wildcard counts only as the whole value; inside a list it fails the quote check below.
  if (s == "*") return true;
  while (!s.empty()) {
    s = Trim(s);
    if (s.empty()) break;
    // Skips separators, including the empty elements of a list such as ", ,\"a\"".
    if (s.front() == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s.size() >= 2 && s.substr(0, 2) == "W/") s.remove_prefix(2);
    if (s.empty() || s.front() != '"') return false;
    // Looks for the closing quote rather than the next comma, because a tag may itself contain
    // commas, as in "a,b".
    const size_t close = s.find('"', 1);
    if (close == std::string_view::npos) return false;
    // The compared text keeps both quotes, so the caller's tag must be quoted too.
    if (s.substr(0, close + 1) == etag) return true;
    s.remove_prefix(close + 1);
    s = Trim(s);
    if (!s.empty() && s.front() != ',') return false;
  }
  return false;
}

std::optional<Credentials> SplitAuthorization(std::string_view authorization) {
  authorization = Trim(authorization);
  size_t i = 0;
  while (i < authorization.size() && IsTokenChar(authorization[i])) ++i;
  // The scheme must be non-empty and end at a space; a tab there gives no credentials.
  if (i == 0 || i == authorization.size() || authorization[i] != ' ') return std::nullopt;
  Credentials out;
  out.scheme = authorization.substr(0, i);
  std::string_view rest = authorization.substr(i);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  // A space inside the credentials fails this test, so "Bearer a b" yields nothing.
  for (char c : rest) {
    if (!IsToken68(c)) return std::nullopt;
  }
  out.credentials = rest;
  return out;
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  auto split = SplitAuthorization(authorization);
  if (!split || !EqualsIgnoreCase(split->scheme, "Bearer")) return std::nullopt;
  return split->credentials;
}

}  // namespace http
