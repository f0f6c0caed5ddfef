/*
 * Builds event-stream text in memory, and the response head that goes before it. Events and
 * comments share one field writer that drops line breaks, while an event's data is split at them
 * instead.
 */
#include "platform/http/sse.h"

namespace http {
namespace {

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  for (char c : value) {
    if (c != '\n' && c != '\r') out += c;
  }
  out += '\n';
}

}  // namespace

std::string SseEvent(std::string_view event, std::string_view data, std::string_view id) {
  std::string out;
  out.reserve(data.size() + event.size() + id.size() + 32);
  if (!id.empty()) AppendField(out, "id", id);
  if (!event.empty()) AppendField(out, "event", event);
  // The exit test comes after the write, so empty data still gives one data line, and "a\n" gives
  // "data: a" and then an empty one.
  for (;;) {
    const size_t nl = data.find_first_of("\r\n");
    out += "data: ";
    out += data.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    // A CRLF pair is one break: "a\r\nb" gives two data lines, not three.
    const size_t skip = (data[nl] == '\r' && nl + 1 < data.size() && data[nl + 1] == '\n') ? 2 : 1;
    data.remove_prefix(nl + skip);
  }
  out += '\n';
  return out;
}

std::string SseComment(std::string_view text) {
  std::string out;
  AppendField(out, "", text);
  out += '\n';
  return out;
}

Response SseHead() {
  Response r(status::kOK);
  r.Header("Content-Type", "text/event-stream").Header("Cache-Control", "no-cache").Header("X-Accel-Buffering", "no");
  return r;
}

}  // namespace http
