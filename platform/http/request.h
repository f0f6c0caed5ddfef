// What a handler learns about a request.
//
// The server fills a Request once the whole request has been read and checked: the path is
// decoded (target.h), the route's parameters and the query are parsed, the body is within the
// route's limit. A handler gets it by const reference; it stays valid for the handler's call
// only (a deferred handler copies what it needs before returning). Not thread-safe beyond
// concurrent reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/target.h"

namespace http {

using PathParams = std::vector<std::pair<std::string, std::string>>;

// Who sent the request.
struct Peer {
  std::string address;  // "127.0.0.1", "::1"
  uint16_t port = 0;
  bool tls = false;     // the connection is TLS
};

class Request {
 public:
  using Message = boost::beast::http::request<boost::beast::http::string_body>;

  Request() = default;
  Request(Message message, DecodedPath path, QueryParams query, Peer peer, uint64_t id);

  // The method as sent ("GET"); HEAD requests reach GET routes with "HEAD" here.
  std::string_view Method() const { return message_.method_string(); }
  // The raw target as sent ("/v1/config/items%20x?after=3").
  std::string_view Target() const { return message_.target(); }
  // The decoded path and its segments.
  const std::string& Path() const { return path_.path; }
  const std::vector<std::string>& Segments() const { return path_.segments; }
  // The value of route parameter `name` ("{table}"), empty when the route has none.
  std::string_view Param(std::string_view name) const;
  const PathParams& Params() const { return params_; }
  // Query parameters in order; Query("after") is the first value of "after".
  const QueryParams& QueryList() const { return query_; }
  std::optional<std::string_view> Query(std::string_view name) const { return QueryValue(query_, name); }
  // The first header of this name (compared case-insensitively), if any.
  std::optional<std::string_view> Header(std::string_view name) const;
  // The body (empty when none was sent).
  const std::string& Body() const { return message_.body(); }
  const Peer& Client() const { return peer_; }
  // A number unique within the server's run, for logs.
  uint64_t Id() const { return id_; }
  // The matched route's pattern ("/v1/config/{table}").
  const std::string& Route() const { return route_; }
  // HTTP version: 10 or 11.
  unsigned Version() const { return message_.version(); }
  // When the request's first byte arrived.
  std::chrono::steady_clock::time_point Received() const { return received_; }
  // The parsed message itself, for what the accessors do not cover.
  const Message& Raw() const { return message_; }

  // Set by the server while routing.
  void SetRoute(std::string route, PathParams params);
  void SetReceived(std::chrono::steady_clock::time_point t) { received_ = t; }

 private:
  Message message_;
  DecodedPath path_;
  QueryParams query_;
  PathParams params_;
  std::string route_;
  Peer peer_;
  uint64_t id_ = 0;
  std::chrono::steady_clock::time_point received_;
};

}  // namespace http
