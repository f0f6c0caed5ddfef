// The request target: the path decoded once, safely, and the query string's parameters.
//
// A path is split at '/' and each segment percent-decoded on its own, so that a decoded
// segment never holds a '/' and routing sees exactly the segments the client sent. Refused
// (the server answers 400 with the reason): a target not starting with '/', a '%' not followed
// by two hex digits, an encoded '/' ("%2F"), a '\' (plain or encoded), a NUL or other control
// character, a segment "." or ".." (plain or encoded), a '#', and bytes that are not UTF-8 once
// decoded. '+' stays '+' in a path. Empty segments are kept ("/a//b" has three), so they
// match no parameter.
//
// Query parameters: "a=1&b=x%20y&c" gives (a,1), (b,"x y"), (c,""); '+' is a space. The same
// checks apply to names and values except '/' and "..", which are fine there. Their number is
// bounded by the caller's limit.
//
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace http {

struct DecodedPath {
  std::string path;                   // "/" + segments joined by '/'
  std::vector<std::string> segments;  // "/" has none; "/a/" has "a" and ""
};

// Decodes the path part of a target (the text before any '?'). Errors read as the detail of a
// 400 answer ("invalid percent-encoding in the path").
base::Result<DecodedPath> DecodePath(std::string_view rawPath);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Decodes a query string (the text after '?', without it). At most `maxParams` parameters.
base::Result<QueryParams> ParseQuery(std::string_view query, size_t maxParams);

// The value of the first parameter named `name`, if any.
std::optional<std::string_view> QueryValue(const QueryParams& params, std::string_view name);

// Splits a target into its path and query at the first '?'.
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target);

// Percent-encodes `text` for use as one path segment (unreserved characters stay).
std::string EscapeSegment(std::string_view text);

}  // namespace http
