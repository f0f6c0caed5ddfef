/*
 * Serves the overview, tables and single rows out of the current snapshot, and hands watches to
 * the registry. A read takes the snapshot once, finds the table and checks its extra role, then
 * lets http::Represent build the answer for the request and Marked add the release headers.
 * Because the snapshot is taken only once, the body, ETag and release number of an answer belong
 * together even if a new release arrives meanwhile.
 */
#include "modules/config/api/read_api.h"

#include <nlohmann/json.hpp>

#include "modules/config/api/watch_query.h"

namespace configapi {
namespace {

http::Response NotLoaded() {
  http::Response r = http::ErrorResponse(http::status::kServiceUnavailable, "no configuration loaded yet",
                                         "the server has not read the configuration from the database yet");
  r.Header("Retry-After", "1");
  return r;
}

// The headers of every read answer.
http::Response Marked(http::Response r, const Snapshot& s, const SnapshotHolder& holder) {
  r.Header("X-Config-Release", std::to_string(s.Release()));
  if (auto stale = holder.Stale()) r.Header("X-Config-Stale", stale->header);
  return r;
}

// The table the request names, or the answer that says why there is none for this caller.
const TableView* FindTable(Api& api, const http::Request& request, const Snapshot& s, http::Response* refusal) {
  // The pointer comes from `s`, so callers keep their snapshot for as long as they use the table.
  // `refusal` is written only when nullptr is returned.
  const TableView* t = s.Find(request.Param("table"));
  if (t == nullptr) {
    *refusal = http::ErrorResponse(http::status::kNotFound, "unknown table", request.Param("table"));
    return nullptr;
  }
  // The route's own check ran before the table was known, so a restricted table needs this second
  // one: a reader token passes the route and is refused here.
  if (t->restricted) {
    // Tables holding secrets need the operator role on top of the route's.
    Access::Decision d = api.access.Check(request.Header("Authorization"), Role::kOperator);
    if (d.verdict != Access::Verdict::kAllowed) {
      *refusal = Refusal(d);
      return nullptr;
    }
  }
  return t;
}

}  // namespace

http::Response ConfigOverview(Api& api, const http::Request& request) {
  auto s = api.holder.Get();
  if (!s) return NotLoaded();
  return Marked(http::Represent(request, s->Overview()), *s, api.holder);
}

http::Response ConfigTable(Api& api, const http::Request& request) {
  auto s = api.holder.Get();
  if (!s) return NotLoaded();
  http::Response refusal;
  const TableView* t = FindTable(api, request, *s, &refusal);
  if (t == nullptr) return refusal;
  return Marked(http::Represent(request, t->body), *s, api.holder);
}

http::Response ConfigRow(Api& api, const http::Request& request) {
  auto s = api.holder.Get();
  if (!s) return NotLoaded();
  http::Response refusal;
  const TableView* t = FindTable(api, request, *s, &refusal);
  if (t == nullptr) return refusal;
  auto id = ParseCount(request.Param("id"));
  // This tests whether a number was read, not its value, so id 0 goes on to the lookup.
  if (!id) return http::ErrorResponse(http::status::kBadRequest, "bad row id", "an id is a decimal integer from 0");
  auto row = s->Row(*t, *id);
  if (!row) return http::ErrorResponse(http::status::kNotFound, "unknown row", nlohmann::json({{"table", t->name}, {"id", *id}}));
  http::Representation r;
  // The row is copied into a string the representation owns, with a newline at its end. Only the
  // plain form is set; rows have no compressed one.
  r.plain = std::make_shared<const std::string>(std::string(*row) + "\n");
  r.contentType = "application/json";
  r.etag = RowETag(*t, *id);
  r.cacheControl = t->body.cacheControl;
  return Marked(http::Represent(request, r), *s, api.holder);
}

void ConfigWatch(Api& api, const http::Request& request, const http::Responder& responder) {
  auto w = ReadWatchRequest(request.Query("after"), request.Header("Accept"), request.Header("Last-Event-ID"));
  if (!w.ok()) {
    responder.Send(http::ErrorResponse(http::status::kBadRequest, "bad watch request", w.error().Message()));
    return;
  }
  if (w->stream) {
    // A stream may start without a release number, so `after` is passed on as it is. The long-poll
    // below dereferences it, which relies on ReadWatchRequest refusing a poll that has none.
    api.watches.Stream(w->after, responder);
  } else {
    api.watches.Poll(*w->after, responder);
  }
}

}  // namespace configapi
