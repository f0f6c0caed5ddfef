// Redis servers of a test's own on free loopback ports, for tests that stop, kill, freeze or
// restart servers or change a Cluster's slots (the shared ones of scripts/test must stay as
// they are for the other tests): one server, a Cluster, or a primary with a replica and
// sentinels. No persistence: a restarted server is empty (a Cluster node keeps its identity
// in its folder). Destructors kill every process; a crashed test leaves none behind.
//
// Thread-safety: one thread drives a server; Address() may be read by any.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "tests/support/subprocess.h"

namespace testsupport {

// A listening socket on a free loopback port (for servers a test plays itself), its port in
// *port.
int ListenOnLoopback(int* port);

class OwnRedis {
 public:
  struct Options {
    std::vector<std::string> args;  // more redis-server arguments
    bool tls = false;               // args make it TLS-only: readiness is a TCP connect
    std::string sentinelConfig;     // set: a redis-sentinel with this configuration
    bool clusterPort = false;       // a port that leaves port + 10000 free (Cluster bus)
    int port = 0;                   // this port; 0: a free one
  };

  // A running server; nullptr (with the reason in *why) when it does not start.
  static std::unique_ptr<OwnRedis> Start(std::string* why, Options opt);
  static std::unique_ptr<OwnRedis> Start(std::string* why) { return Start(why, Options()); }
  ~OwnRedis();
  OwnRedis(const OwnRedis&) = delete;
  OwnRedis& operator=(const OwnRedis&) = delete;

  // Starts it again on the same port (after Kill) and waits until it answers.
  base::Error Restart();
  // SIGKILL: every connection is cut at once.
  void Kill();
  // SIGSTOP / SIGCONT: connections stay open and nothing is answered meanwhile.
  void Freeze();
  void Thaw();

  // redis-cli against this server: its output without the final line feed, or an error
  // naming the command and what the tool printed.
  base::Result<std::string> Cli(const std::vector<std::string>& args) const;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& folder() const { return dir_.path(); }

 private:
  OwnRedis() = default;
  base::Error Launch();

  Options opt_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A Cluster: `primaries` nodes sharing the 16384 slots evenly, each with `replicasEach`
// replicas, every node started with `args` too (a short cluster-node-timeout is added).
// Start() returns once every node reports the Cluster ok and every replica is in sync.
class OwnCluster {
 public:
  static std::unique_ptr<OwnCluster> Start(int primaries, int replicasEach, std::string* why,
                                           std::vector<std::string> args = {});
  // The addresses of every node, comma-separated (the client's seeds).
  std::string Seeds() const;
  // Node i: the primaries first, then the replicas.
  OwnRedis& node(size_t i) { return *nodes_[i]; }
  size_t size() const { return nodes_.size(); }
  // The node id of node i.
  const std::string& id(size_t i) const { return ids_[i]; }
  // The primary that `slot` was given to at the start.
  size_t InitialOwner(int slot) const;

 private:
  std::vector<std::unique_ptr<OwnRedis>> nodes_;
  std::vector<std::string> ids_;
  int primaries_ = 0;
};

// A primary, one replica and `sentinels` sentinels watching it under kMasterName, with the
// given down-after and failover time-outs. Start() returns once every sentinel knows the
// replica and the other sentinels.
class OwnSentinelGroup {
 public:
  static constexpr const char* kMasterName = "kwil-own";
  struct Options {
    int sentinels = 3;
    int downAfterMs = 500;
    int failoverTimeoutMs = 2000;
  };
  static std::unique_ptr<OwnSentinelGroup> Start(std::string* why, Options opt);
  OwnRedis& primary() { return *primary_; }
  OwnRedis& replica() { return *replica_; }
  OwnRedis& sentinel(size_t i) { return *sentinels_[i]; }
  size_t sentinels() const { return sentinels_.size(); }
  // The sentinels' addresses, comma-separated (the client's address setting).
  std::string Sentinels() const;
  // The primary's address as sentinel i names it now.
  base::Result<std::string> NamedPrimary(size_t i);

 private:
  std::unique_ptr<OwnRedis> primary_, replica_;
  std::vector<std::unique_ptr<OwnRedis>> sentinels_;
};

}  // namespace testsupport
