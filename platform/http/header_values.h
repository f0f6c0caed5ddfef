// Reading the request headers the server acts on: Accept-Encoding, If-None-Match and
// Authorization. Each function takes the header's raw value (possibly hostile) and never
// fails: a malformed value reads as the safe answer (no gzip, no match, no credentials).
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// True when an Accept-Encoding value admits gzip: "gzip" or "x-gzip" with a q-value above 0,
// or "*" above 0 when gzip is not named. "gzip;q=0" and an absent header mean no.
bool AcceptsGzip(std::string_view acceptEncoding);

// A strong entity tag for `opaque` (which must not hold '"'): "\"" + opaque + "\"".
std::string StrongETag(std::string_view opaque);

// True when an If-None-Match value matches `etag` (a quoted entity tag as StrongETag makes):
// "*", or one of its comma-separated tags compared weakly (a W/ prefix is ignored on either
// side), as a conditional GET or HEAD compares them. A malformed list matches nothing.
bool IfNoneMatchMatches(std::string_view ifNoneMatch, std::string_view etag);

// An Authorization value split into its scheme and credentials ("Bearer abc" → "Bearer",
// "abc"). Nothing when the value has no scheme, no credentials, or credentials with spaces or
// characters outside the token68 set.
struct Credentials {
  std::string_view scheme;
  std::string_view credentials;
};
std::optional<Credentials> SplitAuthorization(std::string_view authorization);

// The token of a "Bearer" Authorization value (scheme compared case-insensitively).
std::optional<std::string_view> BearerToken(std::string_view authorization);

// ASCII case-insensitive equality.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace http
