// Routing: a method and a path pattern to a handler.
//
// Patterns are paths whose segments are literals or parameters: "/v1/config/{table}/{id}".
// "{name}" matches one non-empty segment; "{name*}" (last segment only) matches the rest of
// the path, zero or more segments, joined by '/' ("/assets/{file*}"). Matching compares decoded
// segments (target.h), literals before parameters before a rest parameter, so
// "/v1/config/watch" wins over "/v1/config/{table}". A path that matches some route but not
// with the request's method is 405 with an Allow header; no match at all is 404. GET routes
// also answer HEAD (the server sends no body).
//
// Handlers come in three kinds:
//   Handler::Inline   runs on the connection's I/O thread; for cheap in-memory answers only:
//                     it must never block (no database call, no file read, no lock held long).
//   Handler::OnPool   runs on a WorkerPool thread (blocking work such as database calls); when
//                     the pool's queue is full the server answers 503 at once.
//   Handler::Deferred runs on the I/O thread and gets a Responder (responder.h) to answer
//                     later from any thread, or to stream: long-polls and server-sent events.
// A handler that throws is answered 500 (the exception's text is not sent).
//
// A Router is built before the server starts and is not changed afterwards: Add is not
// thread-safe; Find is safe from any number of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/responder.h"
#include "platform/http/response.h"

namespace http {

class WorkerPool;

class Handler {
 public:
  using SyncFn = std::function<Response(const Request&)>;
  using DeferredFn = std::function<void(const Request&, Responder)>;
  enum class Kind { kInline, kPool, kDeferred };

  static Handler Inline(SyncFn fn);
  // `pool` must outlive the server.
  static Handler OnPool(WorkerPool& pool, SyncFn fn);
  static Handler Deferred(DeferredFn fn);

  Kind kind() const { return kind_; }
  const SyncFn& sync() const { return sync_; }
  const DeferredFn& deferred() const { return deferred_; }
  WorkerPool* pool() const { return pool_; }

 private:
  Kind kind_ = Kind::kInline;
  SyncFn sync_;
  DeferredFn deferred_;
  WorkerPool* pool_ = nullptr;
};

struct RouteOptions {
  // Largest body accepted (413 beyond); 0: the server's Limits::defaultMaxBodyBytes.
  size_t maxBodyBytes = 0;
  // When not empty, a request with a body must have one of these media types ("application/json";
  // parameters such as charset are ignored), else 415.
  std::vector<std::string> contentTypes;
};

struct Route {
  std::string method;   // "GET"
  std::string pattern;  // "/v1/config/{table}": also the route's label in logs and metrics
  Handler handler;
  RouteOptions options;
  std::vector<std::string> paramNames;  // in path order; a rest parameter last
};

struct Match {
  enum class Kind { kFound, kNotFound, kMethodNotAllowed };
  Kind kind = Kind::kNotFound;
  const Route* route = nullptr;  // kFound
  PathParams params;             // kFound: name → decoded value
  std::string allow;             // kMethodNotAllowed: "GET, HEAD, POST"
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. Errors: a method that is not an upper-case token, a pattern not starting
  // with '/', an empty or malformed parameter name, a parameter named twice, a rest parameter
  // that is not last, a literal holding '{', '}', '%' or a control character, and the same
  // method on a pattern of the same shape as an earlier route.
  base::Error Add(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});

  // Finds the route for a request's method and decoded path segments.
  Match Find(std::string_view method, const std::vector<std::string>& segments) const;

  // Every route in the order added (for documentation checks).
  std::vector<const Route*> Routes() const;

  struct Node;  // the matching tree; internal

 private:
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace http
