// gzip compression of ready bytes (zlib), for answers compressed once and served many times.
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace http {

// The gzip form of `data` at the best compression level.
std::string Gzip(std::string_view data);

// The bytes of a gzip stream, at most `maxBytes` of them (an error beyond, and for a stream
// that is not gzip or is cut short).
base::Result<std::string> Gunzip(std::string_view gz, size_t maxBytes);

}  // namespace http
