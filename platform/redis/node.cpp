/*
 * Runs command batches on pooled connections to one server and keeps the table through which
 * callers share such servers. Exec leases a connection, exchanges the batch on it, then lets the
 * lease give it back or drops it, and tells its caller whether the batch may go elsewhere. One
 * mutex guards the table; pools are closed after it is released, because closing takes the pool's
 * own lock and tears down connections.
 */
#include "platform/redis/node.h"

#include <algorithm>

#include "platform/base/format.h"

namespace redis {

namespace {

// What a batch is called in an error: its command, or how many it holds.
std::string Named(const Batch& cmds) {
  if (cmds.empty()) return "nothing";
  const Args& last = *cmds.back();
  // ASKING only prefixes the real command, so {ASKING, GET k} is reported as GET, while {GET a,
  // GET b} becomes "2 pipelined commands".
  const bool one = cmds.size() == 1 || (cmds.size() == 2 && !cmds[0]->empty() && (*cmds[0])[0] == "ASKING");
  if (one) return last.empty() ? "?" : last[0];
  return base::Sprintf("%d pipelined commands", cmds.size());
}

}  // namespace

Node::Node(Endpoint ep, ConnOptions opt, PoolLimits limits)
    : ep_(std::move(ep)), address_(ep_.Text()) {
  // Copies from ep_ because the parameter has been moved from. The dialer owns its copies, as a
  // lease can keep the pool alive after the node is gone.
  pool_ = Pool::New([ep = ep_, opt = std::move(opt)] { return Conn::Dial(ep, opt); }, limits);
}

base::Result<std::vector<Reply>> Node::Exec(const Batch& cmds, bool* unsent) {
  *unsent = false;
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_->Acquire();
    if (!lease.ok()) {
      *unsent = true;
      return base::Errorf("redis %s: %w", address_, lease.error());
    }
    bool sent = false;
    auto replies = (*lease)->Exchange(cmds, &sent);
    if (replies.ok()) return replies;
    // Without this the lease's destructor would put the failed connection back among the idle
    // ones.
    lease->Drop();
    // An idle connection the server had closed: nothing of the batch left, so another
    // connection may carry it.
    if (!sent && !lease->Fresh() && attempt == 0) continue;
    *unsent = !sent;
    if (!sent) return base::Errorf("redis %s: %s: %w", address_, Named(cmds), replies.error());
    return base::Errorf("redis %s: %s: connection lost, so whether the command took effect is unknown "
                        "(the next call reconnects): %w",
                        address_, Named(cmds), replies.error());
  }
}

base::Result<Reply> Node::Exec1(const Args& args, bool* unsent) {
  auto r = Exec(Batch{&args}, unsent);
  if (!r.ok()) return r.error();
  return std::move(r->front());
}

std::shared_ptr<Node> NodeSet::Get(const Endpoint& ep, const std::string& role, bool readOnly) {
  // The role and READONLY are settled in the handshake, so one address can have several nodes,
  // each with its own pool.
  const std::string key = ep.Text() + "/" + role + (readOnly ? "/ro" : "");
  std::lock_guard lock(mu_);
  auto& n = nodes_[key];
  if (!n) {
    ConnOptions opt = opt_;
    opt.expectRole = role;
    opt.readOnly = readOnly;
    n = std::make_shared<Node>(ep, std::move(opt), limits_);
  }
  return n;
}

std::shared_ptr<Node> NodeSet::Find(const std::string& address) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, n] : nodes_) {
    if (n->address() == address) return n;
  }
  return nullptr;
}

void NodeSet::Remove(const std::shared_ptr<Node>& node) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(nodes_, [&](const auto& kv) { return kv.second == node; });
  }
  node->pool().Close();
}

void NodeSet::RetainOnly(const std::vector<std::shared_ptr<Node>>& keep) {
  // Keeps the erased nodes alive until their pools are closed below, outside the lock.
  std::vector<std::shared_ptr<Node>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (std::find(keep.begin(), keep.end(), it->second) == keep.end()) {
        gone.push_back(it->second);
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& n : gone) n->pool().Close();
}

std::vector<std::shared_ptr<Node>> NodeSet::All() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Node>> out;
  for (const auto& [key, n] : nodes_) out.push_back(n);
  return out;
}

}  // namespace redis
