// redis: a Redis client with a connection pool per server, TLS, Sentinel, Cluster, replica
// reads and protocol 2 or 3; its settings are in config.h.
//
// New() checks the settings (the error names the key), learns the topology and checks that
// the servers answer; any failure is an error naming the address and the cause, never a
// password. The modes:
//   single    one server.
//   Sentinel  (masterName) `address` lists the sentinels; they are asked, in turn, for the
//             primary, whose role is checked on every new connection. A connection that
//             cannot be had, or a READONLY refusal, makes the client ask them again and, when
//             they name another server, send the command there (it was not executed). While
//             they still name the failed server the call fails at once. With slaveOnly,
//             read-only commands go to a replica they name (none reachable: the primary).
//   Cluster   (cluster, or several addresses) the slot map is learnt from any node; a command
//             goes to the node owning the slot of its first key (commands without a key: to
//             the primaries in turn); MOVED (the map is learnt again) and ASK are followed, at
//             most 5 hops; TRYAGAIN waits briefly and retries. Multi-key commands must keep
//             their keys in one slot ("{tag}"), as the server requires. With slaveOnly,
//             read-only commands go to replicas (READONLY is sent on their connections).
// Where a command's keys are and whether it only reads come from the server's COMMAND table.
//
// A command is never sent twice. The only resends are of commands the server did not execute:
// after MOVED, ASK or TRYAGAIN, after a READONLY refusal, and on another connection when the
// first was found closed before any byte was sent. When a connection fails after a command
// was sent, the error says that its outcome is unknown. Replies of type kError are replies,
// not errors; an error means no reply was had. With slaveOnly, a read may not yet see a write
// just made on the primary (replication lag).
//
// Every error names the server it concerns ("redis 127.0.0.1:6379: ..."; a Cluster's errors
// also the slot), never a password; ReplyError makes an error reply into such an error. A
// server that cannot be reached is tried again after a back-off (see pool.h); meanwhile its
// calls fail at once with the last connection error. Connections that meet themselves are
// refused (see conn.h).
//
// Thread-safety: a Client is safe for concurrent use; concurrent calls use connections of
// their own (see pool.h). A background thread keeps the pools (idle time-outs, minIdle).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/redis/config.h"
#include "platform/redis/reply.h"

namespace redis {

struct ClientStats {
  size_t open = 0;      // connections open now, over every server
  size_t idle = 0;      // of which idle
  size_t peakOpen = 0;  // the most open at once to one server
  uint64_t dials = 0;
  uint64_t moved = 0;      // MOVED redirections followed
  uint64_t asked = 0;      // ASK redirections followed
  uint64_t refreshes = 0;  // slot maps or primaries learnt
};

class Client {
 public:
  static base::Result<std::shared_ptr<Client>> New(const Config& cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command (arguments binary-safe) to the server it belongs to. `server`, when
  // given, is set to the address of the server that gave the reply.
  base::Result<Reply> Do(const std::vector<std::string>& args, std::string* server = nullptr);
  // Sends several, each to its server, in one round trip per server; the replies in order.
  // On an error, some of the commands may have run. `servers`, when given: each reply's
  // server.
  base::Result<std::vector<Reply>> DoAll(const std::vector<std::vector<std::string>>& cmds,
                                         std::vector<std::string>* servers = nullptr);
  // The addresses of the primaries that hold data: one, or each Cluster primary.
  base::Result<std::vector<std::string>> Primaries();
  // Sends one command to the known server at `address` (one of Primaries()), as it is.
  base::Result<Reply> DoOn(const std::string& address, const std::vector<std::string>& args);

  Mode mode() const;
  // The address setting, as configured.
  const std::string& Address() const;
  ClientStats Stats() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An error reply as an error naming the server that gave it and the command:
// "redis 127.0.0.1:7001: GET: CLUSTERDOWN The cluster is down". No error for any other reply.
base::Error ReplyError(const Reply& reply, const std::string& server, const std::vector<std::string>& args);

}  // namespace redis
