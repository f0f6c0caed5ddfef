// One server the client talks to (its address, how to connect, its pool), and the set of
// servers a client knows, by address and role.
//
// Node::Exec sends a batch of commands on one pooled connection. A command is never sent
// twice: the only second attempt is on another connection when the first one was found dead
// before any byte of the batch left (an idle connection the server had closed).
//
// Thread-safety: Node and NodeSet are safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/redis/pool.h"

namespace redis {

class Node {
 public:
  Node(Endpoint ep, ConnOptions opt, PoolLimits limits);
  const Endpoint& endpoint() const { return ep_; }
  const std::string& address() const { return address_; }
  Pool& pool() { return *pool_; }

  // The replies of `cmds`, in order. The error names the address and the command; when the
  // batch may have reached the server it says that the outcome is unknown. `*unsent` is set
  // when certainly nothing reached the server (the connection could not be had or was dead
  // before sending), so the batch may be sent elsewhere.
  base::Result<std::vector<Reply>> Exec(const Batch& cmds, bool* unsent);
  // Exec of one command: its reply.
  base::Result<Reply> Exec1(const Args& args, bool* unsent);

 private:
  const Endpoint ep_;
  const std::string address_;
  std::shared_ptr<Pool> pool_;
};

class NodeSet {
 public:
  NodeSet(ConnOptions opt, PoolLimits limits) : opt_(std::move(opt)), limits_(limits) {}
  // The node of `ep` in `role` ("master", "slave", or "" for unchecked), made on first use.
  // `readOnly`: its connections send READONLY (replica reads in a Cluster).
  std::shared_ptr<Node> Get(const Endpoint& ep, const std::string& role = "", bool readOnly = false);
  // The known node of this address (any role), or nullptr.
  std::shared_ptr<Node> Find(const std::string& address) const;
  // Forgets and closes the node.
  void Remove(const std::shared_ptr<Node>& node);
  // Forgets and closes every node not in `keep`.
  void RetainOnly(const std::vector<std::shared_ptr<Node>>& keep);
  std::vector<std::shared_ptr<Node>> All() const;

 private:
  const ConnOptions opt_;
  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> nodes_;  // by address and role
};

}  // namespace redis
