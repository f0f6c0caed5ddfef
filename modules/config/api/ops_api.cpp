/*
 * Answers the probes and the metrics request from state the process already holds, so none of them
 * waits for the database. Health reads only the configured name, Ready combines the snapshot
 * holder with the token state, and Metrics renders the registry. All three set no-store, so that a
 * cache does not replay an old state.
 */
#include "modules/config/api/ops_api.h"

#include <nlohmann/json.hpp>

#include "platform/orm/timestamp.h"

namespace configapi {

http::Response Health(Api& api, const http::Request&) {
  http::Response r = http::Response::Json(http::status::kOK, nlohmann::json({{"status", "ok"}, {"name", api.settings.name}}).dump());
  r.Header("Cache-Control", "no-store");
  return r;
}

http::Response Ready(Api& api, const http::Request&) {
  auto s = api.holder.Get();
  auto stale = api.holder.Stale();
  nlohmann::json body;
  body["ready"] = s != nullptr;
  body["release"] = s ? nlohmann::json(s->Release()) : nlohmann::json();
  body["snapshotAgeSeconds"] =
      s ? nlohmann::json(std::chrono::duration<double>(std::chrono::steady_clock::now() - s->LoadedAt()).count())
        : nlohmann::json();
  body["stale"] = stale ? nlohmann::json(stale->reason) : nlohmann::json();
  body["staleSince"] = stale ? nlohmann::json(orm::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(stale->since)))
                             : nlohmann::json();
  body["database"] = stale ? stale->reason : (s ? "reachable" : "not yet reached");
  body["tokens"] = api.access.Loaded() ? "loaded" : "not yet read";
  // Only the snapshot decides the status: a stale one still gives 200, with the reason in the
  // body, while none gives 503 with a null release and age. The replace handler substitutes bytes
  // that are not UTF-8, where the default dump would throw.
  http::Response r = http::Response::Json(s ? http::status::kOK : http::status::kServiceUnavailable,
                                          body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  r.Header("Cache-Control", "no-store");
  return r;
}

http::Response Metrics(Api& api, const http::Request&) {
  http::Response r = http::Response::Text(http::status::kOK, api.metrics.Render(), metrics::Registry::kContentType);
  r.Header("Cache-Control", "no-store");
  return r;
}

}  // namespace configapi
