// The configuration server's routes: one table of method, path, role and handler, which the
// router, the role checks, the documentation and the tests all read.
//
// Every route but the three probes (/healthz, /readyz) needs a bearer token whose role
// includes the route's (roles.h): no token, an unknown or a revoked one is 401 (with
// WWW-Authenticate), a role that does not reach is 403, and 503 while the tokens have never
// been read. Tables that hold secrets (a password column) need the operator role on top of the
// route's. Read answers carry X-Config-Release (the release served) and, while the database
// cannot be reached, X-Config-Stale (why, and since when).
//
// Thread-safety: the table is constant. The handlers run on the server's threads and share
// the Api's parts, which are thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "modules/config/api/access.h"
#include "modules/config/api/holder.h"
#include "modules/config/api/roles.h"
#include "modules/config/api/settings.h"
#include "modules/config/api/watch_registry.h"
#include "platform/base/error.h"
#include "platform/http/router.h"
#include "platform/http/worker_pool.h"
#include "platform/metrics/registry.h"

namespace configapi {

// What the handlers share. The parts must outlive the server that runs the routes.
struct Api {
  const ServerSettings& settings;
  SnapshotHolder& holder;
  WatchRegistry& watches;
  Access& access;
  metrics::Registry& metrics;
  http::WorkerPool& pool;  // for blocking work (Handler::OnPool)
};

struct ApiRoute {
  std::string_view method;
  std::string_view pattern;
  std::optional<Role> role;  // nothing: open (the probes)
  std::string_view summary;
  // One of the two.
  http::Response (*answer)(Api&, const http::Request&) = nullptr;             // in memory, never blocks
  void (*hold)(Api&, const http::Request&, const http::Responder&) = nullptr;  // long-poll, stream
};

// Every route, in the order of the documentation.
std::span<const ApiRoute> ApiRoutes();

// Adds every route to `router`, each behind its role check. `api` must outlive the router.
base::Error AddApiRoutes(http::Router& router, Api& api);

// The answer to a request whose token does not pass (Decision of Access::Check).
http::Response Refusal(const Access::Decision& d);

}  // namespace configapi
