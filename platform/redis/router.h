// How a client finds the server for each command: one server, the primary the sentinels
// name (and its replicas), or the Cluster node owning the command's key slot. The Client
// holds one Router for its mode; this header is the contract between them.
//
// Thread-safety: every Router is safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/redis/commands.h"
#include "platform/redis/node.h"

namespace redis {

// Everything a router needs, worked out once from the settings.
struct Setup {
  Config cfg;
  std::vector<Endpoint> addresses;  // the server, the sentinels or the Cluster's seeds
  ConnOptions data;                 // for data nodes
  ConnOptions sentinel;             // for sentinels
  PoolLimits limits;
};

struct RouterCounters {
  std::atomic<uint64_t> moved{0};      // MOVED redirections followed
  std::atomic<uint64_t> asked{0};      // ASK redirections followed
  std::atomic<uint64_t> refreshes{0};  // slot maps or primaries learnt
};

class Router {
 public:
  virtual ~Router() = default;
  // Learns the topology and checks that the servers answer.
  virtual base::Error Start() = 0;
  // `server` (may be null) is set to the address of the server that gave the reply.
  virtual base::Result<Reply> Do(const Args& args, std::string* server) = 0;
  // Each command to its server, one round trip per server; replies in order. On an error
  // the commands sent before it may have run. `servers` (may be null): each reply's server.
  virtual base::Result<std::vector<Reply>> DoAll(const std::vector<Args>& cmds, std::vector<std::string>* servers) = 0;
  // The addresses of the primaries holding data (one, except in a Cluster).
  virtual base::Result<std::vector<std::string>> Primaries() = 0;
  // `args` on the known server at `address`, as it is (no redirection followed).
  virtual base::Result<Reply> DoOn(const std::string& address, const Args& args) = 0;
  // Every server with a pool (for maintenance and statistics).
  virtual std::vector<std::shared_ptr<Node>> Nodes() = 0;
  const RouterCounters& counters() const { return counters_; }

 protected:
  RouterCounters counters_;
};

std::unique_ptr<Router> NewSingleRouter(const Setup& setup);
std::unique_ptr<Router> NewSentinelRouter(const Setup& setup);
std::unique_ptr<Router> NewClusterRouter(const Setup& setup);

// The server's command table (COMMAND), or an empty table when it cannot be had (a renamed
// COMMAND): then the first argument counts as the key and nothing as read-only.
CommandTable FetchCommands(Node& node);
// True when `args` only reads (a replica may serve it).
bool ReadOnly(const CommandTable& table, const Args& args);

}  // namespace redis
