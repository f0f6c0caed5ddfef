// Reading what a request to the read API asks for, beyond what the HTTP layer parses: the
// watch request (long-poll or event stream, and from which release) and a row's id.
//
// GET /v1/config/watch?after=N
//   - Accept naming text/event-stream (with a q-value above 0): an event stream; it starts
//     after the release in Last-Event-ID (a reconnecting EventSource sends it), else after
//     ?after=N, else at the current release;
//   - otherwise a long-poll, which needs ?after=N.
// Release numbers and ids are decimal integers from 0 to 2^63-1, without sign or blanks (a
// Last-Event-ID may have blanks around it).
//
// Pure functions, thread-safe; every input is hostile and none makes them fail otherwise
// than with an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/result.h"

namespace configapi {

// A decimal number from 0 to 2^63-1, or nothing.
std::optional<int64_t> ParseCount(std::string_view text);

// True when an Accept value asks for text/event-stream.
bool WantsEventStream(std::string_view accept);

struct WatchRequest {
  bool stream = false;
  std::optional<int64_t> after;  // always set for a long-poll
};

// From the query's "after" (nothing: absent), the Accept and Last-Event-ID headers. Errors
// read as a 400's detail.
base::Result<WatchRequest> ReadWatchRequest(std::optional<std::string_view> after, std::optional<std::string_view> accept,
                                            std::optional<std::string_view> lastEventId);

}  // namespace configapi
