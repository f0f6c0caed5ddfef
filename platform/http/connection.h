// Internal to the HTTP layer: what the server and its connections share. Not part of the
// interface.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "platform/http/server.h"
#include "platform/metrics/registry.h"

namespace http::detail {

// Everything every connection of one server reads; lives as long as the server.
struct Shared {
  ServerOptions options;
  std::shared_ptr<const Router> router;
  std::optional<boost::asio::ssl::context> tls;

  std::atomic<size_t> open{0};
  std::atomic<uint64_t> nextId{1};
  std::atomic<bool> stopping{false};
  // Signalled when a connection closes (Stop waits on it).
  std::mutex closedMu;
  std::condition_variable closed;

  metrics::Family<metrics::Counter>* requests = nullptr;
  metrics::Family<metrics::Histogram>* latency = nullptr;
  metrics::Gauge* connections = nullptr;
  metrics::Gauge* held = nullptr;
  metrics::Counter* refused = nullptr;

  void ConnectionClosed();
};

// A connection as the server sees it. Both calls may be made from any thread: each posts its
// work to the connection's own executor.
class Connection {
 public:
  virtual ~Connection() = default;
  // The server is stopping: finish what is under way, then close.
  virtual void PostBeginStop() = 0;
  // The grace period is over: close now.
  virtual void PostCut() = 0;
};

// One io_context and the connections it serves.
struct Context {
  std::mutex mu;
  std::map<Connection*, std::weak_ptr<Connection>> conns;
  boost::asio::io_context ioc;  // last: destroyed first, while conns is still there

  explicit Context(int concurrencyHint) : ioc(concurrencyHint) {}

  void Add(Connection* c, std::weak_ptr<Connection> w);
  void Remove(Connection* c);
  // Calls `fn` for each connection still alive.
  template <class Fn>
  void ForEach(Fn fn);
};

template <class Fn>
void Context::ForEach(Fn fn) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [raw, weak] : conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) fn(*c);
}

// Starts serving an accepted socket (already counted in shared.open) on its executor.
void StartConnection(Shared& shared, Context& ctx, boost::asio::ip::tcp::socket socket);

}  // namespace http::detail
