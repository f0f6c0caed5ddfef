/*
 * Builds a client from its configuration and passes commands to the router chosen for the mode.
 * New checks the settings, derives connection options and pool limits, starts the router and, if
 * there is anything to maintain, a keeper thread that looks after the pools at intervals. The
 * command methods refuse empty commands before the router sees them. Destroying the client stops
 * and joins the keeper before the router goes away.
 */
#include "platform/redis/redis.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/format.h"
#include "platform/redis/router.h"

namespace redis {

namespace {

using namespace std::chrono_literals;

// How often the pools are kept: every second, or twice within the shortest time-out.
Duration MaintenancePeriod(const Config& cfg) {
  // An IdleTimeout of 500 ms gives 250 ms and one of a minute leaves 1 s; 5 ms would give 2.5 ms,
  // so the floor of 10 ms applies.
  Duration period = 1s;
  for (Duration d : {cfg.IdleTimeout, cfg.MaxConnLifetime}) {
    if (d.count() > 0) period = std::min(period, d / 2);
  }
  return std::max<Duration>(period, 10ms);
}

base::Result<Setup> MakeSetup(const Config& cfg) {
  if (base::Error err = Validate(cfg)) return err;
  Setup s;
  s.cfg = cfg;
  s.addresses = *ParseAddresses(cfg.Address);
  s.data.dialTimeout = cfg.DialTimeout;
  s.data.readTimeout = cfg.ReadTimeout;
  s.data.writeTimeout = cfg.WriteTimeout;
  s.data.protocol = cfg.Protocol == 0 ? 2 : cfg.Protocol;
  if (cfg.TLS) {
    auto tls = TlsContext::New(!cfg.TLSSkipVerify);
    if (!tls.ok()) return tls.error();
    s.data.tls = *tls;
  }
  // Copied at this point so that sentinels share the time-outs, protocol and TLS but not the data
  // nodes' credentials or database, which are set only afterwards.
  s.sentinel = s.data;
  s.data.user = cfg.User;
  s.data.pass = cfg.Pass;
  s.data.db = cfg.Db;
  s.sentinel.user = cfg.SentinelUser;
  s.sentinel.pass = cfg.SentinelPass;
  s.limits.minIdle = cfg.MinIdle;
  s.limits.maxActive = cfg.MaxActive;
  // With MaxIdle 2 and MinIdle 5 the limit becomes 5; otherwise Maintain would dial connections
  // that Return closes at once. MaxActive, when set, still caps the result.
  s.limits.maxIdle = std::max(cfg.MaxIdle, cfg.MinIdle);
  if (cfg.MaxActive > 0) s.limits.maxIdle = std::min(s.limits.maxIdle, cfg.MaxActive);
  s.limits.maxConnLifetime = cfg.MaxConnLifetime;
  s.limits.idleTimeout = cfg.IdleTimeout;
  s.limits.waitTimeout = cfg.WaitTimeout;
  return s;
}

}  // namespace

struct Client::Impl {
  Config cfg;  // holds the passwords: never shown
  Mode mode = Mode::kSingle;
  std::unique_ptr<Router> router;

  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::thread keeper;

  ~Impl() {
    {
      // Set under the mutex, so the keeper cannot miss it between testing the flag and going to
      // sleep.
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake.notify_all();
    if (keeper.joinable()) keeper.join();
  }

  // Keeps every pool until the client ends.
  void Keep(Duration period) {
    std::unique_lock lock(mu);
    // wait_for yields the flag's value: false when the period ran out, so a round of maintenance
    // is due, and true when it is time to stop.
    while (!wake.wait_for(lock, period, [&] { return stopping; })) {
      // Maintenance may dial, so the mutex is not held meanwhile. A destructor that runs now can
      // set the flag, but its join waits for this round to finish.
      lock.unlock();
      for (const auto& node : router->Nodes()) node->pool().Maintain();
      lock.lock();
    }
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

base::Result<std::shared_ptr<Client>> Client::New(const Config& cfg) {
  auto setup = MakeSetup(cfg);
  if (!setup.ok()) return base::Errorf("redis: %w", setup.error());
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  impl->mode = ModeOf(cfg);
  switch (impl->mode) {
    case Mode::kSingle:
      impl->router = NewSingleRouter(*setup);
      break;
    case Mode::kSentinel:
      impl->router = NewSentinelRouter(*setup);
      break;
    case Mode::kCluster:
      impl->router = NewClusterRouter(*setup);
      break;
  }
  if (base::Error err = impl->router->Start()) return err;
  if (cfg.MinIdle > 0 || cfg.IdleTimeout.count() > 0 || cfg.MaxConnLifetime.count() > 0) {
    // The raw pointer stays valid when the unique_ptr is moved into the client, and ~Impl joins
    // the thread before the members are destroyed.
    Impl* raw = impl.get();
    impl->keeper = std::thread([raw, period = MaintenancePeriod(cfg)] { raw->Keep(period); });
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

base::Result<Reply> Client::Do(const std::vector<std::string>& args, std::string* server) {
  if (args.empty()) return base::Error::New("redis: empty command");
  return impl_->router->Do(args, server);
}

base::Result<std::vector<Reply>> Client::DoAll(const std::vector<std::vector<std::string>>& cmds,
                                               std::vector<std::string>* servers) {
  // Every command is checked before any is sent, so an empty third command does not leave the
  // first two executed.
  for (const auto& c : cmds) {
    if (c.empty()) return base::Error::New("redis: empty command");
  }
  if (servers) servers->clear();
  if (cmds.empty()) return std::vector<Reply>();
  return impl_->router->DoAll(cmds, servers);
}

base::Result<std::vector<std::string>> Client::Primaries() { return impl_->router->Primaries(); }

base::Result<Reply> Client::DoOn(const std::string& address, const std::vector<std::string>& args) {
  if (args.empty()) return base::Error::New("redis: empty command");
  return impl_->router->DoOn(address, args);
}

Mode Client::mode() const { return impl_->mode; }
const std::string& Client::Address() const { return impl_->cfg.Address; }

base::Error ReplyError(const Reply& reply, const std::string& server, const std::vector<std::string>& args) {
  if (!reply.IsError()) return {};
  return base::Errorf("redis %s: %s: %s", server.empty() ? "?" : server, args.empty() ? "?" : args[0], reply.str);
}

ClientStats Client::Stats() const {
  ClientStats s;
  for (const auto& node : impl_->router->Nodes()) {
    const PoolStats p = node->pool().Stats();
    s.open += p.open;
    s.idle += p.idle;
    // Peaks of different nodes need not coincide, so they are not added up: nodes that peaked at 3
    // and 5 give 5, the highest for a single node.
    s.peakOpen = std::max(s.peakOpen, p.peakOpen);
    s.dials += p.dials;
  }
  const RouterCounters& c = impl_->router->counters();
  s.moved = c.moved;
  s.asked = c.asked;
  s.refreshes = c.refreshes;
  return s;
}

}  // namespace redis
