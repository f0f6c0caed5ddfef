/*
 * Holds the route table and turns each entry into a router handler that checks the token before it
 * runs the route's function. Routes with `answer` return their response directly, and routes with
 * `hold` get a responder they may use later. Refusal maps a failed check to its HTTP answer, here
 * and for the restricted tables of the read API.
 */
#include "modules/config/api/routes.h"

#include "modules/config/api/ops_api.h"
#include "modules/config/api/read_api.h"

namespace configapi {
namespace {

constexpr std::optional<Role> kOpen = std::nullopt;

// An entry sets either `answer` or `hold`. The fields are positional, so the watch route writes
// nullptr for `answer` to reach `hold`.
const ApiRoute kRoutes[] = {
    {"GET", "/healthz", kOpen, "the process serves", Health},
    {"GET", "/readyz", kOpen, "a snapshot is loaded; how fresh it is", Ready},
    {"GET", "/metrics", Role::kOperator, "metrics in the Prometheus text format", Metrics},
    {"GET", "/v1/config", Role::kReader, "the release, and each table's rows and ETag", ConfigOverview},
    {"GET", "/v1/config/watch", Role::kReader, "the next release: long-poll (after=N) or event stream", nullptr,
     ConfigWatch},
    {"GET", "/v1/config/{table}", Role::kReader, "a table's rows as its file", ConfigTable},
    {"GET", "/v1/config/{table}/{id}", Role::kReader, "one row", ConfigRow},
};

}  // namespace

std::span<const ApiRoute> ApiRoutes() { return kRoutes; }

http::Response Refusal(const Access::Decision& d) {
  switch (d.verdict) {
    // Callers ask for a refusal only after a verdict other than kAllowed; an allowed one would
    // fall through to the 500 below.
    case Access::Verdict::kAllowed: break;
    case Access::Verdict::kForbidden: return http::ErrorResponse(http::status::kForbidden, "forbidden", d.why);
    case Access::Verdict::kUnavailable: {
      http::Response r = http::ErrorResponse(http::status::kServiceUnavailable, "not ready", d.why);
      r.Header("Retry-After", "1");
      return r;
    }
    case Access::Verdict::kUnauthorized: {
      http::Response r = http::ErrorResponse(http::status::kUnauthorized, "unauthorized", d.why);
      r.Header("WWW-Authenticate", "Bearer realm=\"config-server\"");
      return r;
    }
  }
  return http::ErrorResponse(http::status::kInternalError, "internal error");
}

base::Error AddApiRoutes(http::Router& router, Api& api) {
  for (const ApiRoute& route : kRoutes) {
    // The handlers outlive this loop, so they capture plain pointers: one into the constant table,
    // one to the caller's Api.
    const ApiRoute* r = &route;
    Api* a = &api;
    http::Handler handler =
        r->hold != nullptr
            ? http::Handler::Deferred([r, a](const http::Request& request, http::Responder responder) {
                // A route without a role skips the check. A refusal has to go out through the
                // responder here, since a deferred handler returns nothing.
                if (r->role) {
                  Access::Decision d = a->access.Check(request.Header("Authorization"), *r->role);
                  if (d.verdict != Access::Verdict::kAllowed) {
                    responder.Send(Refusal(d));
                    return;
                  }
                }
                r->hold(*a, request, responder);
              })
            : http::Handler::Inline([r, a](const http::Request& request) {
                if (r->role) {
                  Access::Decision d = a->access.Check(request.Header("Authorization"), *r->role);
                  if (d.verdict != Access::Verdict::kAllowed) return Refusal(d);
                }
                return r->answer(*a, request);
              });
    // The first route the router rejects ends the loop, with the earlier ones already added; the
    // caller should then drop the router, as ConfigService::Start does.
    if (base::Error err = router.Add(r->method, r->pattern, std::move(handler))) return err;
  }
  return {};
}

}  // namespace configapi
