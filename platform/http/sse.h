// Server-sent events: the text/event-stream format, for Stream::Write (responder.h).
//
// An event is "id: ...\nevent: ...\ndata: ...\n\n"; data holding line breaks becomes one
// "data:" line per line. Line breaks in an id or event name would end the field early, so
// they are removed. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace http {

// One event. `event` and `id` may be empty (then left out).
std::string SseEvent(std::string_view event, std::string_view data, std::string_view id = {});
// A comment line (": text\n\n"): ignored by clients, keeps proxies and dead-peer checks busy.
std::string SseComment(std::string_view text);
// The head of an event stream: 200, text/event-stream, no caching, no proxy buffering.
Response SseHead();

}  // namespace http
