/*
 * Starts Redis processes on loopback ports and builds larger set-ups from them. OwnRedis owns one
 * process, either a plain server or a Sentinel, and counts it as started once it answers.
 * OwnCluster starts several in cluster mode, then assigns slots, introduces the nodes and attaches
 * replicas through redis-cli; OwnSentinelGroup starts a primary, a replica and the Sentinels
 * watching them. Both poll the nodes' own reports before returning, because Redis spreads such
 * changes in the background. When a step fails, the partly built object is destroyed and takes its
 * processes with it.
 */
#include "tests/support/own_redis.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "platform/base/format.h"
#include "tests/support/own_postgres.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A socket connected to the loopback `port`, or -1.
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // 200,000 microseconds, or 0.2 s: a process that takes the connection but stays silent must not
  // block the caller's polling.
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the server at `port` answers PING (or, for TLS, accepts connections).
bool Answers(int port, bool tls) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  // A TLS port does not understand a plain PING, so there the connection alone has to do.
  bool ok = tls;
  if (!tls && send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
    // Zero-filled and read one byte short, so the text is terminated for strncmp(). Other replies,
    // such as -LOADING while data is being read, count as not ready.
    char buf[16] = {};
    // A server with a password answers, refusing.
    ok = recv(fd, buf, sizeof buf - 1, 0) > 0 &&
         (std::strncmp(buf, "+PONG", 5) == 0 || std::strncmp(buf, "-NOAUTH", 7) == 0);
  }
  close(fd);
  return ok;
}

// Tries the port by binding without listening, and gives it back at once.
bool Bindable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A free port below 55536 whose port + 10000 is free too (a Cluster node's bus).
int FreeClusterPort() {
  static std::mt19937 rng(std::random_device{}());
  // The highest pick, 45000, puts the bus at 55000, well inside the range of valid ports.
  std::uniform_int_distribution<int> pick(20000, 45000);
  for (int i = 0; i < 200; ++i) {
    const int p = pick(rng);
    if (Bindable(p) && Bindable(p + 10000)) return p;
  }
  return FreeLoopbackPort();
}

// Runs `check` until it holds or `limit` passes.
template <class Check>
bool Eventually(Check check, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  // The check runs at least once, even with a limit of zero. Time is looked at between runs, so a
  // slow check can exceed the limit.
  while (!check()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

// The value of `name` in redis-cli's listing of alternating names and values.
std::string FieldOf(const std::string& listing, const std::string& name) {
  const std::vector<std::string> lines = Lines(listing);
  // Steps by two so that a value equal to the wanted name is not mistaken for it. With the lines
  // name, a, port, 7000, asking for "port" matches index 2 and returns index 3. With several
  // entries in the listing the first match wins; a missing name gives an empty string.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    if (lines[i] == name) return lines[i + 1];
  }
  return "";
}

// The text of `r`, or `fallback` when it failed.
std::string Or(const base::Result<std::string>& r, const std::string& fallback = "") {
  return r.ok() ? *r : fallback;
}

}  // namespace

// The caller owns the returned socket and closes it. Clients can connect even if nobody calls
// accept(), because the kernel completes connections into the backlog, which makes this usable as
// a peer that never answers.
int ListenOnLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 8);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

std::unique_ptr<OwnRedis> OwnRedis::Start(std::string* why, Options opt) {
  std::unique_ptr<OwnRedis> r(new OwnRedis());
  r->opt_ = std::move(opt);
  // A port asked for comes first, then one with a free bus port for cluster nodes, then any free
  // one. It is kept for the object's life, so Restart() comes back at the same address.
  r->port_ = r->opt_.port > 0 ? r->opt_.port : r->opt_.clusterPort ? FreeClusterPort() : FreeLoopbackPort();
  if (base::Error err = r->Launch()) {
    *why = err.Message();
    return nullptr;
  }
  return r;
}

OwnRedis::~OwnRedis() { Kill(); }

// The folder is kept as well, so a cluster node finds its nodes.conf again. Keys are another
// matter: by default Launch() turns snapshots and the append-only file off.
base::Error OwnRedis::Restart() {
  Kill();
  return Launch();
}

base::Error OwnRedis::Launch() {
  const std::string port = std::to_string(port_);
  std::vector<std::string> argv;
  if (!opt_.sentinelConfig.empty()) {
    // Sentinel insists on a configuration file it can write to, so its settings go into the folder
    // rather than on the command line.
    const std::string conf = dir_.Write("sentinel.conf", "bind 127.0.0.1\nport " + port + "\ndir " + dir_.path() +
                                                             "\n" + opt_.sentinelConfig);
    argv = {"redis-sentinel", conf};
  } else {
    // An empty --save turns snapshots off. The sync delay of 0 lets a primary serve a new replica
    // at once instead of first waiting for others to join.
    argv = {"redis-server", "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir_.path(),
            "--repl-diskless-sync-delay", "0"};
    if (opt_.tls) {
      // Port 0 closes the plain listener, leaving TLS as the sole way in.
      argv.insert(argv.end(), {"--port", "0", "--tls-port", port});
    } else {
      argv.insert(argv.end(), {"--port", port});
    }
    argv.insert(argv.end(), opt_.args.begin(), opt_.args.end());
  }
  std::vector<char*> cargv;
  // Points into argv's strings, which must stay unchanged until the child has called execvp().
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // no server outlives a crashed test
    // Catches a parent that died before prctl() was in force, in which case the signal would not
    // come.
    if (getppid() != parent) _exit(126);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // 200 rounds of 25 ms make the 5 s of the message below, plus the time the probes themselves
  // take.
  for (int i = 0; i < 200; ++i) {
    if (Answers(port_, opt_.tls)) return {};
    int status = 0;
    // An early exit ends the wait at once. The status in the message is the raw wait status: exit
    // code 127, a program that could not be started, appears as 32512 (127 * 256).
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Errorf("%s on port %d exited at start-up (status %d)", argv[0], port_, status);
    }
    std::this_thread::sleep_for(25ms);
  }
  Kill();
  return base::Errorf("%s on port %d did not answer within 5 s", argv[0], port_);
}

// Works on a frozen process too, since SIGKILL needs no cooperation. Waiting for the end matters
// to Restart(), which needs the port free again, and the reset to -1 keeps a later call from
// signalling an unrelated process that got the same id.
void OwnRedis::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// A stopped process keeps its sockets and the kernel goes on accepting connections for it, so
// clients meet silence rather than a refusal. Thaw() lets it continue with its memory intact.
void OwnRedis::Freeze() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void OwnRedis::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

// Trailing line breaks are removed so that callers can compare a reply directly, for example with
// "OK". A failure carries both output streams in its message.
base::Result<std::string> OwnRedis::Cli(const std::vector<std::string>& args) const {
  RunSpec spec{"/usr/bin/redis-cli", {"-p", std::to_string(port_)}, {}, "", std::chrono::seconds(30)};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  RunResult r = Run(spec);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (r.status != 0) {
    return base::Errorf("redis-cli %s on port %d: status %d: %s%s", args.empty() ? "" : args[0], port_, r.status,
                        out, r.err);
  }
  return out;
}

std::unique_ptr<OwnCluster> OwnCluster::Start(int primaries, int replicasEach, std::string* why,
                                              std::vector<std::string> args) {
  std::unique_ptr<OwnCluster> c(new OwnCluster());
  c->primaries_ = primaries;
  // With 3 primaries and 1 replica each this is 3 * (1 + 1) = 6 nodes: indexes 0 to 2 are the
  // primaries and 3 to 5 the replicas.
  const int total = primaries * (1 + replicasEach);
  OwnRedis::Options opt;
  opt.clusterPort = true;
  // The node timeout of 1000 ms makes the nodes notice a dead peer, and start a failover, far
  // sooner than the default of 15 s.
  opt.args = {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-node-timeout", "1000"};
  opt.args.insert(opt.args.end(), args.begin(), args.end());
  // Returning null drops the cluster object, which kills the nodes started so far.
  auto fail = [&](const std::string& message) {
    *why = message;
    return nullptr;
  };
  for (int i = 0; i < total; ++i) {
    auto node = OwnRedis::Start(why, opt);
    if (!node) return nullptr;
    auto id = node->Cli({"cluster", "myid"});
    if (!id.ok()) return fail(id.error().Message());
    c->ids_.push_back(*id);
    c->nodes_.push_back(std::move(node));
  }
  for (int i = 0; i < primaries; ++i) {
    // Each range ends just before the next begins, so no slot is left out or given twice. For 3
    // primaries they are 0-5460, 5461-10921 and 10922-16383.
    const int first = i * 16384 / primaries, last = (i + 1) * 16384 / primaries - 1;
    auto r = c->nodes_[static_cast<size_t>(i)]->Cli({"cluster", "addslotsrange", std::to_string(first), std::to_string(last)});
    if (!r.ok()) return fail(r.error().Message());
  }
  // Introducing every other node to node 0 is enough; the nodes learn of one another through
  // gossip.
  for (size_t i = 1; i < c->nodes_.size(); ++i) {
    auto r = c->nodes_[i]->Cli({"cluster", "meet", "127.0.0.1", std::to_string(c->nodes_[0]->port())});
    if (!r.ok()) return fail(r.error().Message());
  }
  auto everyNode = [&](auto check) {
    for (auto& n : c->nodes_) {
      if (!check(*n)) return false;
    }
    return true;
  };
  const std::string known = "cluster_known_nodes:" + std::to_string(total);
  // MEET answers before the handshake is done, and a node can replicate only a primary it already
  // knows, so all must know each other first. The count includes the node itself.
  if (!Eventually([&] { return everyNode([&](OwnRedis& n) { return Or(n.Cli({"cluster", "info"})).find(known) != std::string::npos; }); }, 15s)) {
    return fail("cluster nodes did not meet within 15 s");
  }
  for (int i = 0; i < primaries; ++i) {
    for (int j = 0; j < replicasEach; ++j) {
      // Replicas of one primary sit next to each other after the primaries. With 3 primaries and 2
      // replicas each, the first replica of primary 1 is 3 + 1 * 2 + 0 = 5.
      const size_t r = static_cast<size_t>(primaries + i * replicasEach + j);
      auto done = c->nodes_[r]->Cli({"cluster", "replicate", c->ids_[static_cast<size_t>(i)]});
      // The reply is compared as well, because redis-cli can print an error reply and still exit
      // with status 0.
      if (!done.ok() || *done != "OK") return fail("cluster replicate: " + (done.ok() ? *done : done.error().Message()));
    }
  }
  const size_t replicas = static_cast<size_t>(primaries * replicasEach);
  auto ready = [&](OwnRedis& n) {
    if (Or(n.Cli({"cluster", "info"})).find("cluster_state:ok") == std::string::npos) return false;
    const std::string nodes = Or(n.Cli({"cluster", "nodes"}));
    size_t slaves = 0;
    // A node lists its own flags as "myself,slave" and those of others as "slave", hence two
    // searches. A replica marked "slave,fail" matches neither and so does not count.
    for (size_t at = nodes.find(" slave "); at != std::string::npos; at = nodes.find(" slave ", at + 1)) ++slaves;
    for (size_t at = nodes.find(",slave "); at != std::string::npos; at = nodes.find(",slave ", at + 1)) ++slaves;
    if (slaves != replicas) return false;
    const std::string repl = Or(n.Cli({"info", "replication"}));
    // A primary passes by its role; a replica also needs a working link to its primary.
    return repl.find("role:master") != std::string::npos || repl.find("master_link_status:up") != std::string::npos;
  };
  if (!Eventually([&] { return everyNode(ready); }, 15s)) return fail("cluster not ok within 15 s");
  return c;
}

std::string OwnCluster::Seeds() const {
  std::string out;
  for (const auto& n : nodes_) out += (out.empty() ? "" : ",") + n->Address();
  return out;
}

// Repeats the range formula of Start(), so the two must change together. With 3 primaries, slot
// 5461 lies above 5460 and below 10921, which gives node 1. A later failover or slot move does not
// alter the answer.
size_t OwnCluster::InitialOwner(int slot) const {
  for (int i = 0; i < primaries_; ++i) {
    if (slot <= (i + 1) * 16384 / primaries_ - 1) return static_cast<size_t>(i);
  }
  return 0;
}

std::unique_ptr<OwnSentinelGroup> OwnSentinelGroup::Start(std::string* why, Options opt) {
  std::unique_ptr<OwnSentinelGroup> g(new OwnSentinelGroup());
  g->primary_ = OwnRedis::Start(why);
  if (!g->primary_) return nullptr;
  OwnRedis::Options replica;
  replica.args = {"--replicaof", "127.0.0.1", std::to_string(g->primary_->port())};
  g->replica_ = OwnRedis::Start(why, replica);
  if (!g->replica_) return nullptr;
  // A single Sentinel has to decide alone; otherwise two must agree that the primary is down,
  // which is a majority of three.
  const int quorum = opt.sentinels < 2 ? 1 : 2;
  OwnRedis::Options s;
  s.sentinelConfig = base::Sprintf(
      "sentinel monitor %s 127.0.0.1 %d %d\nsentinel down-after-milliseconds %s %d\n"
      "sentinel failover-timeout %s %d\n",
      kMasterName, g->primary_->port(), quorum, kMasterName, opt.downAfterMs, kMasterName, opt.failoverTimeoutMs);
  for (int i = 0; i < opt.sentinels; ++i) {
    auto sentinel = OwnRedis::Start(why, s);
    if (!sentinel) return nullptr;
    g->sentinels_.push_back(std::move(sentinel));
  }
  const std::string others = std::to_string(opt.sentinels - 1);
  // Every Sentinel has to know the replica and its peers before a test breaks anything: without
  // them a failover would have no candidate or too few votes. The link status shows that the
  // replica is connected to its primary.
  auto ready = [&] {
    for (auto& s : g->sentinels_) {
      const std::string m = Or(s->Cli({"sentinel", "master", kMasterName}));
      if (FieldOf(m, "num-slaves") != "1" || FieldOf(m, "num-other-sentinels") != others) return false;
      const std::string r = Or(s->Cli({"sentinel", "replicas", kMasterName}));
      if (FieldOf(r, "master-link-status") != "ok") return false;
    }
    return true;
  };
  if (!Eventually(ready, 20s)) {
    *why = "sentinels did not learn the replica and each other within 20 s";
    return nullptr;
  }
  return g;
}

std::string OwnSentinelGroup::Sentinels() const {
  std::string out;
  for (const auto& s : sentinels_) out += (out.empty() ? "" : ",") + s->Address();
  return out;
}

// Asks Sentinel i, which must be a valid index. The reply is two lines, host and port, joined here
// as "host:port"; any other count is an error. During a failover the Sentinels may disagree for a
// while.
base::Result<std::string> OwnSentinelGroup::NamedPrimary(size_t i) {
  auto r = sentinels_[i]->Cli({"sentinel", "get-master-addr-by-name", kMasterName});
  if (!r.ok()) return r.error();
  const std::vector<std::string> lines = Lines(*r);
  if (lines.size() != 2) return base::Errorf("sentinel names no primary: %s", *r);
  return lines[0] + ":" + lines[1];
}

}  // namespace testsupport
