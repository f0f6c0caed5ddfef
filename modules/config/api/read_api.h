// The read API of game servers (role reader): the configuration of the release served, as the
// snapshot holds it, and the watch for the next release. Every answer comes from memory.
//
//   GET /v1/config                  the overview: release, and per table rows, ETag, role
//   GET /v1/config/{table}          the table's rows, as an export writes its file
//   GET /v1/config/{table}/{id}     one row
//   GET /v1/config/watch?after=N    long-poll or event stream (watch_registry.h)
// Tables and rows answer If-None-Match with 304 and Accept-Encoding: gzip with the compressed
// bytes (tables only); Cache-Control: no-cache asks clients to revalidate, which is cheap.
// 503 until the first snapshot is loaded; 404 for an unknown table or row; 400 for an id or a
// watch request that does not read (watch_query.h).
//
// Thread-safety: the handlers run on any I/O thread at once.
#pragma once

#include "modules/config/api/routes.h"

namespace configapi {

http::Response ConfigOverview(Api& api, const http::Request& request);
http::Response ConfigTable(Api& api, const http::Request& request);
http::Response ConfigRow(Api& api, const http::Request& request);
void ConfigWatch(Api& api, const http::Request& request, const http::Responder& responder);

}  // namespace configapi
