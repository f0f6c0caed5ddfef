// The operations routes: probes for load balancers and process supervisors (open, no token)
// and the metrics (role operator).
//
//   GET /healthz   200 {"status": "ok", "name": server.name} while the process serves
//   GET /readyz    200 once a snapshot is loaded (also while it is stale: every server of one
//                  database is then stale alike, and serving the last release beats serving
//                  nothing), else 503; the body says why: {"ready", "release",
//                  "snapshotAgeSeconds", "stale", "staleSince", "database", "tokens"}
//   GET /metrics   the Prometheus text format
//
// Thread-safety: the handlers run on any I/O thread at once.
#pragma once

#include "modules/config/api/routes.h"

namespace configapi {

http::Response Health(Api& api, const http::Request& request);
http::Response Ready(Api& api, const http::Request& request);
http::Response Metrics(Api& api, const http::Request& request);

}  // namespace configapi
