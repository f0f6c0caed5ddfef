// Sentinel mode: the sentinels name the primary (and its replicas); a connection failure or a
// READONLY refusal makes the next call ask them again. Each sentinel is asked over one
// connection kept open (a pool of one, with the pools' back-off when it cannot be reached).
#include <optional>

#include "platform/base/format.h"
#include "platform/redis/router.h"

namespace redis {

namespace {

using namespace std::chrono_literals;

// Calls made when the node that failed is gone: the failed one, then at most two others.
constexpr int kAttempts = 3;
// How often a client without a usable replica asks the sentinels for one.
constexpr auto kReplicaRetry = 1s;

// The value of `field` in a sentinel's description of an instance (a map, or in protocol 2
// a list of names and values).
std::string Field(const Reply& entry, std::string_view field) {
  for (size_t i = 0; i + 1 < entry.elements.size(); i += 2) {
    if (entry.elements[i].str == field) return entry.elements[i + 1].str;
  }
  return "";
}

std::optional<Endpoint> EndpointOf(const std::string& host, const std::string& port) {
  auto ep = ParseEndpoint(host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port);
  if (!ep.ok() || host.empty()) return std::nullopt;
  return *ep;
}

// One connection per sentinel: the asking is done by one thread at a time.
PoolLimits SentinelLimits(PoolLimits data) {
  PoolLimits l;
  l.maxIdle = 1;
  l.maxActive = 1;
  l.maxConnLifetime = data.maxConnLifetime;
  l.idleTimeout = data.idleTimeout;
  return l;
}

bool Usable(const Reply& replica) {
  const std::string flags = Field(replica, "flags");
  for (const char* bad : {"s_down", "o_down", "disconnected"}) {
    if (flags.find(bad) != std::string::npos) return false;
  }
  return Field(replica, "master-link-status") == "ok";
}

class SentinelRouter : public Router {
 public:
  explicit SentinelRouter(const Setup& s)
      : s_(s), sentinels_(s.addresses), nodes_(s.data, s.limits), sentinelNodes_(s.sentinel, SentinelLimits(s.limits)) {}

  base::Error Start() override {
    auto p = Primary();
    if (!p.ok()) return p.error();
    if (s_.cfg.SlaveOnly) commands_ = FetchCommands(**p);
    auto pong = Do({"PING"}, nullptr);
    if (!pong.ok()) return pong.error();
    if (pong->IsError()) return base::Errorf("redis %s: ping: %s", (*p)->address(), pong->str);
    return {};
  }

  base::Result<Reply> Do(const Args& args, std::string* server) override {
    if (s_.cfg.SlaveOnly && ReadOnly(commands_, args)) {
      if (std::shared_ptr<Node> replica = Replica()) {
        if (server) *server = replica->address();
        bool unsent = false;
        auto r = replica->Exec1(args, &unsent);
        if (r.ok() || !unsent) return r;
        ForgetReplica(replica);  // unreachable or no longer a replica: the primary serves it
      }
    }
    auto r = Run(Batch{&args}, server);
    if (!r.ok()) return r.error();
    return std::move(r->front());
  }

  base::Result<std::vector<Reply>> DoAll(const std::vector<Args>& cmds, std::vector<std::string>* servers) override {
    std::string server;
    auto r = Run(BatchOf(cmds), &server);
    if (servers) servers->assign(cmds.size(), server);
    return r;
  }

  base::Result<std::vector<std::string>> Primaries() override {
    auto p = Primary();
    if (!p.ok()) return p.error();
    return std::vector<std::string>{(*p)->address()};
  }

  base::Result<Reply> DoOn(const std::string& address, const Args& args) override {
    std::shared_ptr<Node> n = nodes_.Find(address);
    if (!n) return base::Errorf("redis sentinel %s: unknown server %s", s_.cfg.MasterName, address);
    bool unsent = false;
    return n->Exec1(args, &unsent);
  }

  std::vector<std::shared_ptr<Node>> Nodes() override {
    std::vector<std::shared_ptr<Node>> all = nodes_.All();
    for (auto& n : sentinelNodes_.All()) all.push_back(std::move(n));
    return all;
  }

 private:
  struct Answer {
    Endpoint primary;
    std::vector<Endpoint> replicas;
  };

  // `cmds` on the primary. A connection that could not be had, and a READONLY refusal, mean
  // the primary may have changed: the sentinels are asked again on the next call. When nothing
  // was executed (nothing sent, or every command refused with READONLY) and they name another
  // server, the commands go there. `server` (may be null): the primary the commands went to.
  base::Result<std::vector<Reply>> Run(const Batch& cmds, std::string* server) {
    std::shared_ptr<Node> failed;
    std::optional<base::Result<std::vector<Reply>>> last;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      auto p = Primary();
      if (!p.ok()) return p.error();
      // The sentinels still name the server that failed: the failover is not over.
      if (failed && (*p)->address() == failed->address()) return *std::move(last);
      if (server) *server = (*p)->address();
      bool unsent = false;
      auto r = (*p)->Exec(cmds, &unsent);
      size_t refusals = 0;
      if (r.ok()) {
        for (const Reply& reply : *r) refusals += reply.IsError() && reply.str.starts_with("READONLY") ? 1 : 0;
      }
      if (r.ok() && refusals < r->size()) {
        if (refusals > 0) Forget(*p);  // some were executed: they are not sent again
        return r;
      }
      Forget(*p);
      if (!r.ok() && !unsent) return r;
      failed = *p;
      last = std::move(r);
    }
    return *std::move(last);
  }

  // The primary, asking the sentinels when none is known (one thread asks, the others wait).
  base::Result<std::shared_ptr<Node>> Primary() {
    {
      std::lock_guard lock(mu_);
      if (primary_) return primary_;
    }
    std::lock_guard asking(askMu_);
    {
      std::lock_guard lock(mu_);
      if (primary_) return primary_;
    }
    auto a = Ask(s_.cfg.SlaveOnly);
    if (!a.ok()) return a.error();
    std::shared_ptr<Node> primary = nodes_.Get(a->primary, "master");
    std::vector<std::shared_ptr<Node>> keep{primary};
    {
      std::lock_guard lock(mu_);
      primary_ = primary;
      replicas_.clear();
      for (const Endpoint& ep : a->replicas) replicas_.push_back(nodes_.Get(ep, "slave"));
      replicasAt_ = Clock::now();
      keep.insert(keep.end(), replicas_.begin(), replicas_.end());
    }
    nodes_.RetainOnly(keep);
    counters_.refreshes++;
    return primary;
  }

  void Forget(const std::shared_ptr<Node>& node) {
    std::lock_guard lock(mu_);
    if (primary_ == node) primary_.reset();
  }

  // A replica for a read, or nullptr (none usable: the primary serves reads).
  std::shared_ptr<Node> Replica() {
    {
      std::lock_guard lock(mu_);
      if (!replicas_.empty()) return replicas_[next_++ % replicas_.size()];
      if (Clock::now() - replicasAt_ < kReplicaRetry) return nullptr;
      replicasAt_ = Clock::now();
    }
    std::lock_guard asking(askMu_);
    auto a = Ask(true);
    if (!a.ok()) return nullptr;
    std::lock_guard lock(mu_);
    replicas_.clear();
    for (const Endpoint& ep : a->replicas) replicas_.push_back(nodes_.Get(ep, "slave"));
    return replicas_.empty() ? nullptr : replicas_[next_++ % replicas_.size()];
  }

  void ForgetReplica(const std::shared_ptr<Node>& node) {
    {
      std::lock_guard lock(mu_);
      std::erase(replicas_, node);
      replicasAt_ = Clock::now();
    }
    nodes_.Remove(node);
  }

  // Asks the sentinels in turn; the first that names the primary answers (and is asked
  // first next time).
  base::Result<Answer> Ask(bool withReplicas) {
    const std::string& name = s_.cfg.MasterName;
    std::vector<Endpoint> order;
    {
      std::lock_guard lock(mu_);
      order = sentinels_;
    }
    std::string tried;
    for (const Endpoint& sentinel : order) {
      auto answer = AskOne(sentinel, withReplicas);
      if (answer.ok()) {
        std::lock_guard lock(mu_);
        std::erase(sentinels_, sentinel);
        sentinels_.insert(sentinels_.begin(), sentinel);
        return answer;
      }
      tried += (tried.empty() ? "" : "; ") + answer.error().Message();
    }
    return base::Errorf("redis sentinel %s: no sentinel named the primary (%s)", name, tried);
  }

  // The answer of one sentinel; its errors name it.
  base::Result<Answer> AskOne(const Endpoint& sentinel, bool withReplicas) {
    const std::string& name = s_.cfg.MasterName;
    std::vector<Args> cmds{{"SENTINEL", "GET-MASTER-ADDR-BY-NAME", name}};
    if (withReplicas) cmds.push_back({"SENTINEL", "REPLICAS", name});
    bool unsent = false;
    auto r = sentinelNodes_.Get(sentinel)->Exec(BatchOf(cmds), &unsent);
    if (!r.ok()) return r.error();
    const Reply& addr = r->front();
    const std::string at = "redis " + sentinel.Text();
    if (addr.IsError()) return base::Errorf("%s: %s", at, addr.str);
    if (!addr.IsList() || addr.elements.size() != 2) return base::Errorf("%s: no primary named %q", at, name);
    Answer a;
    auto primary = EndpointOf(addr.elements[0].str, addr.elements[1].str);
    if (!primary) return base::Errorf("%s: unreadable primary address", at);
    a.primary = *primary;
    if (withReplicas && r->back().IsList()) {
      for (const Reply& replica : r->back().elements) {
        if (!Usable(replica)) continue;
        if (auto ep = EndpointOf(Field(replica, "ip"), Field(replica, "port"))) a.replicas.push_back(*ep);
      }
    }
    return a;
  }

  const Setup s_;
  CommandTable commands_;
  std::mutex askMu_;  // one thread asks the sentinels at a time
  std::mutex mu_;     // guards what follows
  std::vector<Endpoint> sentinels_;
  std::shared_ptr<Node> primary_;
  std::vector<std::shared_ptr<Node>> replicas_;
  Clock::time_point replicasAt_{};
  size_t next_ = 0;
  NodeSet nodes_;          // the primary and replicas
  NodeSet sentinelNodes_;  // one connection each
};

}  // namespace

std::unique_ptr<Router> NewSentinelRouter(const Setup& setup) { return std::make_unique<SentinelRouter>(setup); }

}  // namespace redis
