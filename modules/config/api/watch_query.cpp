/*
 * Reads the watch request's parameters from raw header and query text. ReadWatchRequest first
 * settles stream or long-poll through WantsEventStream, then picks the starting release with
 * ParseCount. The helpers cut views of the caller's text and copy nothing.
 */
#include "modules/config/api/watch_query.h"

#include <charconv>

#include "platform/http/header_values.h"

namespace configapi {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next piece of `text` up to `sep` (taken off `text`).
std::string_view Next(std::string_view& text, char sep) {
  const size_t at = text.find(sep);
  // Without a separator, at is npos: the piece is the whole rest and text becomes empty, which
  // ends the callers' loops.
  std::string_view piece = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  return piece;
}

}  // namespace

std::optional<int64_t> ParseCount(std::string_view text) {
  // 2^63-1 has 19 digits, so longer texts are refused, even if padded with zeros. 19 digits can
  // still be too large, as 9999999999999999999 is; from_chars reports that below.
  if (text.empty() || text.size() > 19) return std::nullopt;
  for (char c : text) {
    // from_chars would accept a leading '-', so signs are refused here.
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

bool WantsEventStream(std::string_view accept) {
  while (!accept.empty()) {
    std::string_view range = Next(accept, ',');
    if (!http::EqualsIgnoreCase(Trim(Next(range, ';')), "text/event-stream")) continue;
    bool refused = false;
    while (!range.empty()) {
      std::string_view param = Trim(Next(range, ';'));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // q=0, q=0.0, q=0.000: refused.
        std::string_view q = Trim(param.substr(2));
        // 0.001 holds a '1' and so still accepts; an empty q= does not refuse either.
        refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (!refused) return true;
  }
  return false;
}

base::Result<WatchRequest> ReadWatchRequest(std::optional<std::string_view> after, std::optional<std::string_view> accept,
                                            std::optional<std::string_view> lastEventId) {
  WatchRequest w;
  w.stream = accept && WantsEventStream(*accept);
  if (after) {
    w.after = ParseCount(*after);
    // A malformed after is an error even where Last-Event-ID would replace it.
    if (!w.after) return base::Error::New("after must be a release number (a decimal integer from 0)");
  }
  if (w.stream && lastEventId) {
    auto id = ParseCount(Trim(*lastEventId));
    if (!id) return base::Error::New("Last-Event-ID must be a release number (a decimal integer from 0)");
    // A reconnecting EventSource repeats its first URL, so with after=5 and Last-Event-ID 9 the
    // stream goes on from 9.
    w.after = id;
  }
  if (!w.stream && !w.after) {
    return base::Error::New("a long-poll needs after=N, the release the client has (or Accept: text/event-stream)");
  }
  return w;
}

}  // namespace configapi
