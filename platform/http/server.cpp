/*
 * Runs the listening socket, the I/O threads and the shutdown of the server. Start loads TLS,
 * binds, fills the shared state and queues the first accept before any thread exists, so that
 * setup needs no locks. Each accept then picks a context, counts the connection, starts it on its
 * own executor and queues the next accept. Stop closes the acceptor, asks connections to finish,
 * cuts those left after the grace period, and joins the threads. The count of open connections
 * ties the two sides together: it enforces the limit and tells Stop when it may go on.
 */
#include "platform/http/server.h"

#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/base/format.h"
#include "platform/http/address.h"
#include "platform/http/connection.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 63\r\n"
    "Connection: close\r\n\r\n{\"error\":\"unavailable\",\"detail\":\"too many connections, try later\"}";

// Opens the file only to report a missing or unreadable one with its path and the system's reason;
// the content is left to OpenSSL.
base::Error Readable(const std::string& what, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("TLS %s file %q: cannot be read: %s", what, path, std::strerror(errno));
  return {};
}

// The certificate goes in before the key, because OpenSSL compares a new key with the certificate
// already loaded.
base::Error LoadTls(const TlsFiles& files, std::optional<asio::ssl::context>& out) {
  if (auto err = Readable("certificate", files.certificateFile)) return err;
  if (auto err = Readable("key", files.keyFile)) return err;
  out.emplace(asio::ssl::context::tls_server);
  auto& ctx = *out;
  // With these versions switched off, TLS 1.2 is the oldest a client can negotiate.
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                  asio::ssl::context::single_dh_use);
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(files.certificateFile, ec);
  if (ec) return base::Errorf("TLS certificate file %q: %s", files.certificateFile, ec.message());
  ctx.use_private_key_file(files.keyFile, asio::ssl::context::pem, ec);
  // A mismatch can show up already while the key loads. The error value is OpenSSL's packed code,
  // from which the reason is extracted.
  if (ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
    return base::Errorf("TLS key file %q does not match the certificate %q", files.keyFile, files.certificateFile);
  }
  if (ec) return base::Errorf("TLS key file %q: %s", files.keyFile, ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    // The failed check leaves an entry in this thread's OpenSSL error queue, which a later call
    // could take for its own.
    ERR_clear_error();
    return base::Errorf("TLS key file %q does not match the certificate %q", files.keyFile, files.certificateFile);
  }
  return {};
}

}  // namespace

// Members are destroyed in reverse order, so the acceptor and the timer go before the contexts
// they run on.
struct Server::Impl {
  detail::Shared shared;  // first: outlives the contexts and their connections
  std::vector<std::unique_ptr<detail::Context>> contexts;
  std::vector<std::thread> threads;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  size_t next = 0;
  uint16_t port = 0;

  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopRequested = false, stopped = false;
  // Set by a second Stop() to end the first one's wait early; it is read under closedMu, not
  // stopMu, hence atomic.
  std::atomic<bool> hurry{false};

  base::Error Bind(const ListenAddress& address);
  void Accept();
  void OnAccept(boost::system::error_code ec, tcp::socket socket, detail::Context& target);
  void Refuse(tcp::socket& socket);
  template <class Fn>
  void OnEveryContext(Fn fn);
  bool WaitClosed(std::chrono::steady_clock::time_point until);
};

base::Error Server::Impl::Bind(const ListenAddress& address) {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (address.host.empty()) {
    // An empty host means all interfaces: one IPv6 socket that takes IPv4 too, or plain IPv4 where
    // that cannot be opened.
    endpoints.emplace_back(tcp::v6(), address.port);
    endpoints.emplace_back(tcp::v4(), address.port);
  } else {
    tcp::resolver resolver(contexts[0]->ioc);
    auto results = resolver.resolve(address.host, std::to_string(address.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return base::Errorf("listen address %q: %s", FormatListenAddress(address), ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  std::string failure;
  // A strand: with one context run by several threads, accepting and closing never overlap.
  auto strand = asio::make_strand(contexts[0]->ioc);
  // The first endpoint that binds and listens is used and the rest are dropped, so a name with
  // several addresses is served on one.
  for (const auto& ep : endpoints) {
    acceptor.emplace(strand);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    // Must come before bind. Without it the system's default decides whether the IPv6 socket also
    // takes IPv4.
    if (!ec && ep.address().is_v6() && address.host.empty()) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      // Read back from the socket, since port 0 lets the system choose one.
      port = acceptor->local_endpoint().port();
      return {};
    }
    // The first failure is reported, as it belongs to the preferred endpoint.
    if (failure.empty()) failure = ec.message();
    acceptor.reset();
    // Going on could bind the other address family on a port that another process already holds.
    if (ec == asio::error::address_in_use) break;
  }
  return base::Errorf("listen on %q: %s", FormatListenAddress(address), failure);
}

// Hands out contexts in turn: with three, connections go to 0, 1, 2, 0. Calls run on the
// acceptor's strand, apart from the first, made before any thread starts, so next needs no lock.
void Server::Impl::Accept() {
  detail::Context& target = *contexts[next];
  next = (next + 1) % contexts.size();
  // A shared context is run by several threads, so each connection gets a strand to keep its
  // handlers from overlapping. A context with one thread needs none.
  auto ex = shared.options.sharedContext ? asio::any_io_executor(asio::make_strand(target.ioc))
                                         : asio::any_io_executor(target.ioc.get_executor());
  acceptor->async_accept(ex, [this, &target](boost::system::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket), target);
  });
}

void Server::Impl::OnAccept(boost::system::error_code ec, tcp::socket socket, detail::Context& target) {
  // The acceptor can be closed while a completed accept is still queued, so the error code alone
  // does not reveal a stop.
  if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors or memory: pause rather than spin; the backlog waits meanwhile.
    retry->expires_after(std::chrono::milliseconds(50));
    // Returning after this skips the Accept() at the end; the timer makes that call instead, so
    // one accept at most is pending.
    retry->async_wait([this](boost::system::error_code e) {
      if (!e && acceptor && acceptor->is_open()) Accept();
    });
    return;
  }
  if (shared.stopping.load() || shared.open.load() >= shared.options.limits.maxConnections) {
    Refuse(socket);
  } else {
    // Accepts are serialised, so no other accept comes between the limit check and this increment.
    // Counting before the post lets Stop() wait for a connection that has not started yet.
    shared.open.fetch_add(1);
    if (shared.connections) shared.connections->Add(1);
    // Moves the work from the acceptor's strand to the executor that will run this connection.
    asio::post(socket.get_executor(), [this, &target, s = std::move(socket)]() mutable {
      detail::StartConnection(shared, target, std::move(s));
    });
  }
  Accept();
}

// Over the limit: a 503 if the socket takes it at once, then close; never wait on the client.
void Server::Impl::Refuse(tcp::socket& socket) {
  if (shared.refused) shared.refused->Inc();
  // A TLS client expects a handshake first and could not read a plain answer, so it is just
  // closed.
  if (!shared.tls) {
    // MSG_NOSIGNAL keeps a peer that has already gone from raising SIGPIPE, which would end the
    // process by default.
    [[maybe_unused]] auto n = ::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

template <class Fn>
void Server::Impl::OnEveryContext(Fn fn) {
  for (auto& c : contexts) c->ForEach(fn);
}

// Returns when no connection is open, when hurry is set or at the deadline, whichever comes first.
// A deadline already past makes it a single check.
bool Server::Impl::WaitClosed(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(shared.closedMu);
  return shared.closed.wait_until(lock, until, [this] {
    return shared.open.load() == 0 || hurry.load();
  });
}

// Failures return before any thread starts, so dropping impl is all the cleanup they need.
base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, std::shared_ptr<const Router> router) {
  auto address = ParseListenAddress(options.address);
  if (!address.ok()) return address.error();
  auto impl = std::make_unique<Impl>();
  if (options.ioThreads == 0) options.ioThreads = 1;
  if (options.tls) {
    if (auto err = LoadTls(*options.tls, impl->shared.tls)) return err;
  }
  // Four I/O threads mean four contexts with one thread each, or a single context run by all four
  // when it is shared. The hint is the number of threads per context.
  const size_t contexts = options.sharedContext ? 1 : options.ioThreads;
  const int hint = options.sharedContext ? static_cast<int>(options.ioThreads) : 1;
  for (size_t i = 0; i < contexts; ++i) impl->contexts.push_back(std::make_unique<detail::Context>(hint));
  if (auto err = impl->Bind(*address)) return err;
  // Without a registry these pointers are left unset, which is why they are tested before use.
  if (options.metrics) {
    auto& m = *options.metrics;
    impl->shared.requests = &m.AddCounter("http_requests_total", "HTTP requests answered, by route, method and status.",
                                          {"route", "method", "status"});
    impl->shared.latency = &m.AddHistogram("http_request_duration_seconds",
                                           "Time from a request's first byte to its answer's last, by route.", {"route"},
                                           metrics::LatencyBuckets());
    impl->shared.connections = &m.AddGauge("http_connections", "Open HTTP connections.").WithLabels({});
    impl->shared.held = &m.AddGauge("http_held_requests", "Requests held open: deferred answers and streams.").WithLabels({});
    impl->shared.refused =
        &m.AddCounter("http_refused_connections_total", "Connections refused over the connection limit.").WithLabels({});
  }
  // From here on options is moved from; the thread loop below reads the stored copy.
  impl->shared.options = std::move(options);
  impl->shared.router = std::move(router);
  // On the acceptor's strand, so the retry never runs alongside an accept or the close in Stop().
  impl->retry.emplace(impl->acceptor->get_executor());
  impl->Accept();
  Impl* raw = impl.get();
  for (size_t i = 0; i < raw->shared.options.ioThreads; ++i) {
    asio::io_context& ioc = raw->contexts[i % contexts]->ioc;
    raw->threads.emplace_back([&ioc] {
      // Keeps run() from returning while a context has no work, as one without connections would;
      // Stop() ends it through ioc.stop().
      auto guard = asio::make_work_guard(ioc);
      ioc.run();
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does nothing after an earlier Stop(). Otherwise connections get no grace, but the wait after the
// cut can still take up to two seconds.
Server::~Server() { Stop(std::chrono::milliseconds(0)); }

uint16_t Server::Port() const { return impl_->port; }

size_t Server::Connections() const { return impl_->shared.open.load(); }

// Blocks until the I/O threads are joined, so it must not be called from one of them: the thread
// would be joining itself.
void Server::Stop(std::chrono::milliseconds grace) {
  Impl& d = *impl_;
  {
    std::unique_lock lock(d.stopMu);
    if (d.stopped) return;
    // A second caller does not shut down again: it hurries the first one along and waits for it to
    // finish.
    if (d.stopRequested) {
      d.hurry = true;
      {
        // Taking closedMu closes the gap between the waiter's check of hurry and its going to
        // sleep, in which the notification would be lost.
        std::lock_guard wake(d.shared.closedMu);
        d.shared.closed.notify_all();
      }
      d.stopCv.wait(lock, [&] { return d.stopped; });
      return;
    }
    d.stopRequested = true;
  }
  d.shared.stopping = true;
  // Posted because the acceptor and the timer belong to the strand and are not safe to touch from
  // this thread while accepts run.
  asio::post(d.acceptor->get_executor(), [&d] {
    boost::system::error_code ec;
    if (d.acceptor) d.acceptor->close(ec);
    d.retry->cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  d.OnEveryContext([](detail::Connection& c) { c.PostBeginStop(); });
  // With a grace of 5 seconds and the last connection closing after 1, this returns after 1.
  d.WaitClosed(start + grace);
  d.OnEveryContext([](detail::Connection& c) { c.PostCut(); });
  // Bounds the wait for the cuts, so a connection that fails to close cannot hold up the shutdown
  // for good.
  d.WaitClosed(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  for (auto& c : d.contexts) c->ioc.stop();
  for (auto& t : d.threads) t.join();
  std::lock_guard lock(d.stopMu);
  // Set only after the joins, so when another caller of Stop() returns the I/O threads are gone
  // for it too.
  d.stopped = true;
  d.stopCv.notify_all();
}

}  // namespace http
