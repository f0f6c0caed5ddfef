// Cluster mode: a slot map learnt from any node (CLUSTER SLOTS), each command sent to the node
// owning its key's slot, MOVED and ASK redirections followed within a bounded number of hops.
#include <algorithm>
#include <map>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "platform/base/format.h"
#include "platform/redis/router.h"
#include "platform/redis/slot.h"

namespace redis {

namespace {

using namespace std::chrono_literals;

// Redirections one command may follow (a migration gives ASK then MOVED; a failover MOVED).
constexpr int kMaxRedirects = 5;
// The slot map is learnt again at most this often when a redirection or failure says that it
// is out of date.
constexpr auto kRefreshGap = 100ms;

const Args kAsking{"ASKING"};

struct Shard {
  std::shared_ptr<Node> primary;
  std::vector<std::shared_ptr<Node>> replicas;
};

struct SlotMap {
  std::vector<Shard> shards;
  std::vector<int16_t> owner = std::vector<int16_t>(kSlots, -1);  // shard of each slot
};

// A redirection in an error reply: "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381".
struct Redirect {
  bool ask = false;
  Endpoint to;
};

std::optional<Redirect> ParseRedirect(const Reply& r, const Endpoint& from) {
  if (!r.IsError()) return std::nullopt;
  Redirect out;
  std::string_view s = r.str;
  if (s.starts_with("MOVED ")) {
    s.remove_prefix(6);
  } else if (s.starts_with("ASK ")) {
    s.remove_prefix(4);
    out.ask = true;
  } else {
    return std::nullopt;
  }
  const size_t space = s.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string addr(s.substr(space + 1));
  if (addr.starts_with(":")) addr = (from.host.find(':') != std::string::npos ? "[" + from.host + "]" : from.host) + addr;
  auto ep = ParseEndpoint(addr);
  if (!ep.ok()) return std::nullopt;
  out.to = *ep;
  return out;
}

// What an error says of where a command was going.
std::string Where(int slot) { return slot < 0 ? "redis cluster: " : base::Sprintf("redis cluster: slot %d: ", slot); }

base::Error Unserved(int slot) {
  if (slot < 0) return base::Error::New("redis cluster: no slot is served");
  return base::Errorf("redis cluster: slot %d is not served by any node", slot);
}

bool Redirected(const Reply& r) {
  return r.IsError() && (r.str.starts_with("MOVED ") || r.str.starts_with("ASK ") || r.str.starts_with("TRYAGAIN"));
}

class ClusterRouter : public Router {
 public:
  explicit ClusterRouter(const Setup& s) : s_(s), nodes_(s.data, s.limits), map_(std::make_shared<SlotMap>()) {}

  base::Error Start() override {
    if (base::Error err = Refresh(true)) return err;
    std::shared_ptr<Node> any = Pick(-1, false);
    if (!any) return base::Error::New("redis cluster: no slot is served");
    commands_ = FetchCommands(*any);
    return {};
  }

  base::Result<Reply> Do(const Args& args, std::string* server) override {
    if (stale_) Refresh(false);
    auto key = KeyOf(args);
    if (!key.ok()) return key.error();
    const int slot = *key ? KeySlot(**key) : -1;
    const bool read = s_.cfg.SlaveOnly && ReadOnly(commands_, args);
    std::shared_ptr<Node> node = Owner(slot, read);
    if (!node) return Unserved(slot);
    bool asking = false;
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
      bool unsent = false;
      auto r = node->Exec(asking ? Batch{&kAsking, &args} : Batch{&args}, &unsent);
      if (!r.ok()) {
        stale_ = true;
        // Nothing was sent, to a node that is no longer the one the map names (a replica that
        // cannot be reached, a node the map has dropped meanwhile): the map's node serves it.
        if (unsent && !asking) {
          std::shared_ptr<Node> owner = slot < 0 ? nullptr : Pick(slot, false);
          if (owner && owner != node) {
            node = std::move(owner);
            continue;
          }
        }
        return base::Errorf("%s%w", Where(slot), r.error());
      }
      if (server) *server = node->address();
      Reply& reply = r->back();
      if (!reply.IsError()) return std::move(reply);
      if (auto to = ParseRedirect(reply, node->endpoint())) {
        asking = to->ask;
        if (asking) {
          counters_.asked++;
        } else {
          counters_.moved++;
          Moved(slot, to->to);
        }
        node = nodes_.Get(to->to);
        continue;
      }
      if (reply.str.starts_with("TRYAGAIN")) {  // keys of a slot being migrated: soon served
        std::this_thread::sleep_for(10ms * (1 << std::min(hop, 3)));
        continue;
      }
      if (reply.str.starts_with("CLUSTERDOWN")) stale_ = true;
      return std::move(reply);
    }
    return base::Errorf("%smore than %d redirections, the last to %s", Where(slot), kMaxRedirects, node->address());
  }

  base::Result<std::vector<Reply>> DoAll(const std::vector<Args>& cmds, std::vector<std::string>* servers) override {
    if (stale_) Refresh(false);
    if (servers) servers->assign(cmds.size(), "");
    std::map<std::shared_ptr<Node>, std::vector<size_t>> groups;
    for (size_t i = 0; i < cmds.size(); ++i) {
      auto key = KeyOf(cmds[i]);
      if (!key.ok()) return key.error();
      const int slot = *key ? KeySlot(**key) : -1;
      std::shared_ptr<Node> node = Owner(slot, false);
      if (!node) return Unserved(slot);
      groups[node].push_back(i);
    }
    std::vector<std::optional<Reply>> out(cmds.size());
    std::vector<size_t> again;
    for (const auto& [node, indexes] : groups) {
      Batch batch;
      for (size_t i : indexes) batch.push_back(&cmds[i]);
      bool unsent = false;
      auto r = node->Exec(batch, &unsent);
      if (!r.ok()) {
        stale_ = true;
        return base::Errorf("redis cluster: %w", r.error());
      }
      for (size_t j = 0; j < indexes.size(); ++j) {
        if (Redirected((*r)[j])) {
          again.push_back(indexes[j]);  // not executed there: it goes where it belongs
        } else {
          out[indexes[j]] = std::move((*r)[j]);
          if (servers) (*servers)[indexes[j]] = node->address();
        }
      }
    }
    for (size_t i : again) {
      auto r = Do(cmds[i], servers ? &(*servers)[i] : nullptr);
      if (!r.ok()) return r.error();
      out[i] = std::move(r).value();
    }
    std::vector<Reply> replies;
    replies.reserve(out.size());
    for (auto& r : out) replies.push_back(std::move(*r));
    return replies;
  }

  base::Result<std::vector<std::string>> Primaries() override {
    if (stale_) Refresh(false);
    std::vector<std::string> out;
    const auto m = Map();
    if (m->shards.empty()) return base::Error::New("redis cluster: no slot is served");
    for (const Shard& s : m->shards) {
      if (std::find(out.begin(), out.end(), s.primary->address()) == out.end()) out.push_back(s.primary->address());
    }
    return out;
  }

  base::Result<Reply> DoOn(const std::string& address, const Args& args) override {
    std::shared_ptr<Node> n = nodes_.Find(address);
    if (!n) return base::Errorf("redis cluster: unknown node %s", address);
    bool unsent = false;
    auto r = n->Exec1(args, &unsent);
    if (!r.ok()) stale_ = true;  // the node may be gone, or no longer a primary
    return r;
  }

  std::vector<std::shared_ptr<Node>> Nodes() override { return nodes_.All(); }

 private:
  std::shared_ptr<const SlotMap> Map() const {
    std::shared_lock lock(mu_);
    return map_;
  }

  // The node for `slot` (-1: any primary, in turn), a replica when `read` and one exists.
  std::shared_ptr<Node> Pick(int slot, bool read) {
    std::shared_ptr<const SlotMap> m = Map();
    if (m->shards.empty()) return nullptr;
    const size_t n = next_++;
    const int shard = slot < 0 ? static_cast<int>(n % m->shards.size()) : m->owner[static_cast<size_t>(slot)];
    if (shard < 0) return nullptr;
    const Shard& s = m->shards[static_cast<size_t>(shard)];
    if (read && !s.replicas.empty()) return s.replicas[n % s.replicas.size()];
    return s.primary;
  }

  // Pick, learning the map again once when the slot has no owner.
  std::shared_ptr<Node> Owner(int slot, bool read) {
    if (std::shared_ptr<Node> n = Pick(slot, read)) return n;
    Refresh(true);
    return Pick(slot, read);
  }

  // The first key of `args`, if it has one (COMMAND GETKEYS for keys found by parsing).
  base::Result<std::optional<std::string>> KeyOf(const Args& args) {
    const CommandTable::Info* info = commands_.Find(args);
    if (info == nullptr) return args.size() > 1 ? std::optional<std::string>(args[1]) : std::nullopt;
    if (info->firstKey > 0 && static_cast<size_t>(info->firstKey) < args.size()) {
      return std::optional<std::string>(args[static_cast<size_t>(info->firstKey)]);
    }
    if (!info->movableKeys) return std::optional<std::string>();
    std::shared_ptr<Node> any = Owner(-1, false);
    if (!any) return base::Error::New("redis cluster: no slot is served");
    Args getkeys{"COMMAND", "GETKEYS"};
    getkeys.insert(getkeys.end(), args.begin(), args.end());
    bool unsent = false;
    auto r = any->Exec1(getkeys, &unsent);
    if (!r.ok()) return base::Errorf("redis cluster: %w", r.error());
    if (!r->IsList() || r->elements.empty()) return std::optional<std::string>();
    return std::optional<std::string>(r->elements[0].str);
  }

  // MOVED: the slot belongs to `to` now; the whole map is learnt again soon.
  void Moved(int slot, const Endpoint& to) {
    stale_ = true;
    if (slot < 0) return;
    std::shared_ptr<Node> node = nodes_.Get(to);
    std::unique_lock lock(mu_);
    auto m = std::make_shared<SlotMap>(*map_);
    size_t shard = 0;
    while (shard < m->shards.size() && m->shards[shard].primary != node) ++shard;
    if (shard == m->shards.size()) m->shards.push_back(Shard{node, {}});
    m->owner[static_cast<size_t>(slot)] = static_cast<int16_t>(shard);
    map_ = std::move(m);
  }

  // Learns the slot map from the known primaries, then the seeds. Without `force` it runs
  // only when none ran within kRefreshGap and no other thread is running it.
  base::Error Refresh(bool force) {
    std::unique_lock running(refreshMu_, std::defer_lock);
    if (force) {
      running.lock();
    } else if (!running.try_lock() || Clock::now() - lastRefresh_ < kRefreshGap) {
      return {};
    }
    lastRefresh_ = Clock::now();
    // The known primaries from a different one each time (one may be down), then the seeds.
    std::vector<Endpoint> candidates;
    const auto shards = Map()->shards;
    for (size_t i = 0, start = next_++; i < shards.size(); ++i) {
      candidates.push_back(shards[(start + i) % shards.size()].primary->endpoint());
    }
    for (const Endpoint& seed : s_.addresses) {
      if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) candidates.push_back(seed);
    }
    std::string tried;
    for (const Endpoint& ep : candidates) {
      bool unsent = false;
      auto r = nodes_.Get(ep)->Exec1({"CLUSTER", "SLOTS"}, &unsent);
      // A failed exchange names the node already.
      base::Error err = !r.ok()         ? r.error()
                        : r->IsError()  ? base::Errorf("redis %s: %s", ep.Text(), r->str)
                                        : Install(*r, ep);
      if (!err) return {};
      if (r.ok() && !r->IsError()) err = base::Errorf("redis %s: %w", ep.Text(), err);
      tried += (tried.empty() ? "" : "; ") + err.Message();
    }
    return base::Errorf("redis cluster: no node gave the slot map (%s)", tried);
  }

  // Installs the map of a CLUSTER SLOTS reply got from `from`.
  base::Error Install(const Reply& r, const Endpoint& from) {
    auto m = std::make_shared<SlotMap>();
    std::map<std::string, size_t> byPrimary;
    std::vector<std::shared_ptr<Node>> keep;
    auto endpoint = [&](const Reply& n) -> std::optional<Endpoint> {
      if (!n.IsList() || n.elements.size() < 2 || n.elements[1].type != Reply::Type::kInteger) return std::nullopt;
      std::string host = n.elements[0].str;
      if (host.empty() || host == "?") host = from.host;
      const int64_t port = n.elements[1].integer;
      if (port <= 0 || port > 65535) return std::nullopt;
      return Endpoint{host, static_cast<int>(port)};
    };
    if (!r.IsList()) return base::Error::New("unreadable slot map");
    int64_t assigned = 0;  // a map gives each slot once: more is not a map to trust
    for (const Reply& range : r.elements) {
      if (!range.IsList() || range.elements.size() < 3) continue;
      const int64_t first = range.elements[0].integer, last = range.elements[1].integer;
      auto primary = endpoint(range.elements[2]);
      if (!primary || first < 0 || last >= kSlots || first > last) continue;
      assigned += last - first + 1;
      if (assigned > kSlots) return base::Error::New("slot map gives slots more than once");
      auto [it, added] = byPrimary.emplace(primary->Text(), m->shards.size());
      if (added) {
        Shard shard{nodes_.Get(*primary), {}};
        keep.push_back(shard.primary);
        for (size_t i = 3; s_.cfg.SlaveOnly && i < range.elements.size(); ++i) {
          if (auto rep = endpoint(range.elements[i])) {
            shard.replicas.push_back(nodes_.Get(*rep, "", true));
            keep.push_back(shard.replicas.back());
          }
        }
        m->shards.push_back(std::move(shard));
      }
      std::fill(m->owner.begin() + first, m->owner.begin() + last + 1, static_cast<int16_t>(it->second));
    }
    if (m->shards.empty()) return base::Error::New("no slot is served");
    {
      std::unique_lock lock(mu_);
      map_ = std::move(m);
      stale_ = false;
    }
    nodes_.RetainOnly(keep);
    counters_.refreshes++;
    return {};
  }

  const Setup s_;
  CommandTable commands_;
  NodeSet nodes_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const SlotMap> map_;
  std::atomic<bool> stale_{false};
  std::atomic<size_t> next_{0};
  std::mutex refreshMu_;
  Clock::time_point lastRefresh_{};  // guarded by refreshMu_
};

}  // namespace

std::unique_ptr<Router> NewClusterRouter(const Setup& setup) { return std::make_unique<ClusterRouter>(setup); }

}  // namespace redis
