// The HTTP/1.1 server: a listener, a pool of I/O threads, and the connections' life from the
// first byte to the last, every step bounded.
//
// Start binds the address (address.h), loads the TLS certificate and key when given, and
// starts `ioThreads` threads, each running an io_context of its own; one acceptor hands the
// connections out in turn. Each connection is TCP_NODELAY, keep-alive (HTTP/1.1, and 1.0
// clients that ask), and serves pipelined requests in order. A request is read whole (header,
// then the body within its route's limit), decoded and routed (router.h), and its handler
// runs as its kind says. The server answers on its own, with JSON error bodies (response.h):
//   400 a malformed request line, header or chunked body, a target that does not decode
//       (target.h), a query over maxQueryParams
//   404 / 405 no route / no route for this method (Allow)
//   413 a body over the route's limit (declared or as it arrives, chunked included)
//   414 a target over maxTargetBytes          415 a media type the route does not take
//   431 a header over maxHeaderBytes          500 a handler that threw
//   503 the worker pool's queue is full; over maxConnections a connection gets a 503 and is
//       closed at once (plain HTTP; a TLS one is just closed)
// and closes the connection after each of these errors (but 404 and 405 to a request without a
// body, which keep it). Time-outs: idleTimeout between
// requests closes the connection; requestTimeout, from a request's first byte until it is read
// whole (so a client dripping bytes cannot hold a connection longer), answers 408 and closes
// (over TLS it just closes); writeTimeout for each write (a client that does not read its
// answer is dropped) and handshakeTimeout for TLS close.
// A held request (Responder) has no time-out of its own but ExpireAfter; a stream is bounded
// by its buffer and writeTimeout.
//
// Stop(grace): stops accepting; idle connections close; requests being read or handled finish
// and their connections close after the answer; held requests are answered 503 and streams
// ended, their on-close callbacks called with kStopping; whatever is left when `grace` has
// passed is cut. Stop returns once every connection is gone and the threads are joined. A
// second Stop from another thread while the first waits cuts the wait short.
//
// Thread-safety: Start, Port and Stop may be called from any thread; the Router must not change
// once the server has it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/http/router.h"

namespace metrics {
class Registry;
}

namespace http {

struct Limits {
  size_t maxHeaderBytes = 16 * 1024;        // request line and headers (431)
  size_t maxTargetBytes = 8 * 1024;         // the raw target (414)
  size_t maxQueryParams = 64;               // (400)
  size_t defaultMaxBodyBytes = 64 * 1024;   // for routes that set no limit (413)
  size_t maxConnections = 20000;            // open connections; more are refused
  std::chrono::milliseconds idleTimeout{60000};
  std::chrono::milliseconds requestTimeout{15000};
  std::chrono::milliseconds writeTimeout{15000};
  std::chrono::milliseconds handshakeTimeout{10000};
};

// One line of the access log: what was asked and how it was answered. Headers (and so the
// Authorization header) and the query string are never part of it.
struct AccessRecord {
  uint64_t id = 0;
  std::string_view method;
  std::string_view path;   // decoded; the raw target when it did not decode
  std::string_view route;  // the matched pattern; "" when none matched
  unsigned status = 0;
  uint64_t bytes = 0;      // body bytes sent
  std::chrono::microseconds duration{0};  // from the request's first byte to the last byte sent
  const Peer* client = nullptr;
};

struct TlsFiles {
  std::string certificateFile;  // PEM, the chain after the certificate
  std::string keyFile;          // PEM
};

struct ServerOptions {
  std::string address = "8080";  // see address.h
  size_t ioThreads = 2;
  // Run one io_context from every I/O thread instead of one each (kept for measuring).
  bool sharedContext = false;
  Limits limits;
  std::optional<TlsFiles> tls;
  // Called on the I/O thread after each request has been answered (a stream: when it ends).
  // Must be quick and thread-safe (it runs on every I/O thread).
  std::function<void(const AccessRecord&)> accessLog;
  // When set, the server counts into it: http_requests_total{route,method,status},
  // http_request_duration_seconds{route}, http_connections, http_held_requests,
  // http_refused_connections_total. Must outlive the server.
  metrics::Registry* metrics = nullptr;
};

class Server {
 public:
  // Binds and starts serving. Errors: a malformed address, a host that does not resolve, an
  // address in use or not allowed, a certificate or key that cannot be read or that do not
  // match (named with OpenSSL's reason). `router` must not be null.
  static base::Result<std::unique_ptr<Server>> Start(ServerOptions options, std::shared_ptr<const Router> router);
  // Stop(0) when still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on (the system's choice when the address said 0).
  uint16_t Port() const;
  // See above. Returns once stopped.
  void Stop(std::chrono::milliseconds grace);
  // Connections open now.
  size_t Connections() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
