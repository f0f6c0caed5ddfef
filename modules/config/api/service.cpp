/*
 * Builds the server's parts, wires them together and runs them as one unit. Start registers the
 * routes and gauges, creates the token sync and the loader, opens the HTTP server and only then
 * starts the two background parts. Requests reach the shared holder, access and watches through
 * Api, while the loader and the token sync are given the same objects to work on. Stop goes the
 * other way, the HTTP server first.
 */
#include "modules/config/api/service.h"

#include <cstdio>

#include "modules/config/api/routes.h"
#include "modules/config/api/token_sync.h"
#include "platform/http/server.h"
#include "platform/http/worker_pool.h"

namespace configapi {
namespace {

// A path as the log shows it: bytes outside printable ASCII escaped, so no request can
// forge or break a log line.
std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // The backslash is escaped too, so that text in a path which merely looks like an escape stays
    // distinct from a real one: a newline becomes \x0a, while a typed \x0a becomes \x5cx0a.
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Members are built in the order declared and destroyed in reverse, so that order matters: `api`
// refers to the members above it, and the server, whose handlers use them all, goes first. Those
// references and the raw pointers taken in Start also mean a Parts object must stay at one
// address, which is why it lives on the heap.
struct ConfigService::Parts {
  // `options` is declared first, so the other initialisers read the settings from the member after
  // `o` has been moved into it.
  explicit Parts(ServiceOptions o)
      : options(std::move(o)),
        watches(WatchOptions{options.settings.watchHold, options.settings.heartbeat, options.settings.maxWatchers}),
        pool(options.settings.poolThreads, options.settings.poolQueue),
        api{options.settings, holder, watches, access, metrics, pool} {}

  ServiceOptions options;
  metrics::Registry metrics;
  SnapshotHolder holder;
  WatchRegistry watches;
  Access access;
  http::WorkerPool pool;
  Api api;
  std::unique_ptr<TokenSync> tokens;
  std::unique_ptr<SnapshotLoader> loader;
  std::unique_ptr<http::Server> server;  // last: stopped and destroyed first
};

ConfigService::ConfigService(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

ConfigService::~ConfigService() { Stop(std::chrono::milliseconds(0)); }

base::Result<std::unique_ptr<ConfigService>> ConfigService::Start(ServiceOptions options) {
  auto p = std::make_unique<Parts>(std::move(options));
  Parts* parts = p.get();
  const ServerSettings& s = parts->options.settings;
  std::shared_ptr<logging::Logger> logger = parts->options.logger;

  auto router = std::make_shared<http::Router>();
  if (base::Error err = AddApiRoutes(*router, parts->api)) return err;

  metrics::Registry& m = parts->metrics;
  // The gauges read live state through `parts` when they are called. Without a snapshot the
  // release is -1 and the age 0, so an age of 0 means something only together with the release.
  m.AddGaugeFunction("config_snapshot_release", "The release served (-1: none loaded yet).", [parts] {
    auto snap = parts->holder.Get();
    return snap ? static_cast<double>(snap->Release()) : -1.0;
  });
  m.AddGaugeFunction("config_snapshot_age_seconds", "Seconds since the snapshot served was loaded.", [parts] {
    auto snap = parts->holder.Get();
    return snap ? std::chrono::duration<double>(std::chrono::steady_clock::now() - snap->LoadedAt()).count() : 0.0;
  });
  m.AddGaugeFunction("config_snapshot_stale", "1 while the snapshot served may be out of date.",
                     [parts] { return parts->holder.Stale() ? 1.0 : 0.0; });
  m.AddGaugeFunction("config_watchers_long_poll", "Long-polls held.", [parts] { return static_cast<double>(parts->watches.Polls()); });
  m.AddGaugeFunction("config_watchers_stream", "Event streams open.", [parts] { return static_cast<double>(parts->watches.Streams()); });
  m.AddGaugeFunction("config_tokens_active", "Tokens that open something.", [parts] { return static_cast<double>(parts->access.Size()); });

  auto log = [logger](bool warning, const std::string& line) {
    if (warning) {
      logger->Warning({"config-server:", line});
    } else {
      logger->Info({"config-server:", line});
    }
  };
  // Created before the loader, whose callback calls Poke through parts->tokens. Its log lines all
  // go out as warnings.
  parts->tokens = std::make_unique<TokenSync>(parts->access, parts->options.database.connect, s.tokenRefresh, m,
                                              [log](const std::string& line) { log(true, line); });
  parts->loader = std::make_unique<SnapshotLoader>(
      parts->options.database, parts->options.tables, parts->holder, parts->watches, m,
      LoaderOptions{.recheck = s.recheck}, [parts] { parts->tokens->Poke(); }, log);

  http::ServerOptions so;
  so.address = s.address;
  so.ioThreads = s.ioThreads;
  so.limits.maxHeaderBytes = s.maxHeaderBytes;
  so.limits.defaultMaxBodyBytes = s.maxBodyBytes;
  so.limits.maxConnections = s.maxConnections;
  so.limits.idleTimeout = s.idleTimeout;
  so.limits.requestTimeout = s.requestTimeout;
  so.limits.writeTimeout = s.writeTimeout;
  // Testing the certificate alone is enough for settings from ReadServerSettings, which refuses
  // one TLS file without the other.
  if (!s.tlsCertFile.empty()) so.tls = http::TlsFiles{s.tlsCertFile, s.tlsKeyFile};
  so.metrics = &m;
  if (s.accessLog) {
    so.accessLog = [logger](const http::AccessRecord& r) {
      char took[32];
      std::snprintf(took, sizeof took, "%.3fms", std::chrono::duration<double, std::milli>(r.duration).count());
      logger->Info({"access", r.method, Printable(r.path), r.status, std::to_string(r.bytes) + "B", took,
                    r.client ? r.client->address : std::string("-")});
    };
  }
  auto server = http::Server::Start(std::move(so), router);
  // On this return `p` destroys the parts; neither the token sync nor the loader has been started
  // yet.
  if (!server.ok()) return server.error();
  parts->server = std::move(*server);
  // Started only once the server listens, so a failed bind leaves no background work behind.
  // Requests that arrive before the first load get the not-ready answers.
  parts->tokens->Start();
  parts->loader->Start();
  log(false, "listening on " + s.address + (s.tlsCertFile.empty() ? "" : " (TLS)") + ", port " +
                 std::to_string(parts->server->Port()) + (s.name.empty() ? "" : ", as " + s.name));
  return std::unique_ptr<ConfigService>(new ConfigService(std::move(p)));
}

uint16_t ConfigService::Port() const { return parts_->server ? parts_->server->Port() : 0; }

void ConfigService::Stop(std::chrono::milliseconds grace) {
  if (!parts_) return;
  // The server goes first, so that no handler runs while the rest ends. The loader stops before
  // the token sync because it may still poke it. The destructor calls Stop again after an explicit
  // one, so each part has to accept a second call.
  if (parts_->server) parts_->server->Stop(grace);
  if (parts_->loader) parts_->loader->Stop();
  if (parts_->tokens) parts_->tokens->Stop();
}

}  // namespace configapi
