// A server on a port inside the system's range for outgoing ports, killed: a connect to that
// port can then be given the port itself as its own end and meet itself (the trap of
// self_connect.h makes it so). In every mode the client refuses such a connection with an
// error naming the server, never takes its own command for the server's reply, and leaves
// nothing behind that keeps the server from listening on its port again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <thread>

#include "platform/redis/redis.h"
#include "tests/support/own_redis.h"
#include "tests/support/self_connect.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Mode {
  const char* name;
  testsupport::OwnRedis::Options server;  // the port is added
  std::function<void(redis::Config&)> client;
  // The client is made while the server is up and its next call reconnects; else the client
  // is made after the server died (its start-up connects).
  bool running;
};

std::vector<Mode> Modes() {
  std::vector<Mode> modes;
  modes.push_back({"single", {}, [](redis::Config&) {}, true});
  if (const char* ca = std::getenv("KWIL_TEST_REDIS_TLS_CA")) {
    const std::string dir = std::string(ca).substr(0, std::string(ca).rfind('/'));
    testsupport::OwnRedis::Options tls;
    tls.tls = true;
    tls.args = {"--tls-cert-file", dir + "/good.crt", "--tls-key-file", dir + "/good.key", "--tls-ca-cert-file", ca,
                "--tls-auth-clients", "no"};
    modes.push_back({"tls", tls, [](redis::Config& c) { c.TLS = c.TLSSkipVerify = true; }, true});
  }
  testsupport::OwnRedis::Options sentinel;
  sentinel.sentinelConfig = "\n";
  modes.push_back({"sentinel", sentinel, [](redis::Config& c) { c.MasterName = "kwil-own"; }, false});
  testsupport::OwnRedis::Options node;
  node.args = {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf"};
  node.clusterPort = true;
  modes.push_back({"cluster", node, [](redis::Config& c) { c.Cluster = true; }, false});
  return modes;
}

// Kills a server of mode `m`, lets the client's next connect meet itself and restarts it.
void KillAndMeetItself(Mode m) {
  SCOPED_TRACE(m.name);
  // Any connect on the host may take a port of that range meanwhile: another one, then.
  std::unique_ptr<testsupport::OwnRedis> server;
  std::string why = "no free port in the range for outgoing ports";
  for (int i = 0; i < 5 && !server; ++i) {
    m.server.port = testsupport::OutgoingRangePort(m.server.clusterPort);
    if (m.server.port != 0) server = testsupport::OwnRedis::Start(&why, m.server);
  }
  ASSERT_TRUE(server) << why;
  redis::Config cfg;
  cfg.Address = server->Address();
  cfg.DialTimeout = cfg.ReadTimeout = cfg.WriteTimeout = 1s;
  m.client(cfg);
  std::shared_ptr<redis::Client> client;
  if (m.running) {
    // Its connection closes while idle, before the server dies: a connection the server
    // closed would leave its end waiting (TIME_WAIT) on the port, and the system gives no
    // connect a port held so.
    cfg.IdleTimeout = 100ms;
    auto made = redis::Client::New(cfg);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    client = *made;
    ASSERT_TRUE(client->Do({"SET", "counter", "41"}).ok());
    for (auto end = Clock::now() + 3s; client->Stats().open > 0 && Clock::now() < end;) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(client->Stats().open, 0u);
  }
  server->Kill();

  // The connect that meets itself: the trap seldom misses (other sockets of the host in
  // its way); then again, after the back-off of the failed connect.
  bool metItself = false;
  for (int attempt = 0; attempt < 8 && !metItself; ++attempt) {
    if (attempt > 0 && client) std::this_thread::sleep_for(1100ms);
    testsupport::SelfConnectTrap trap;
    ASSERT_TRUE(trap.Arm(server->port()));
    base::Error err;
    if (client) {
      auto r = client->Do({"INCR", "counter"});
      ASSERT_FALSE(r.ok()) << "the client answered itself: " << (r->IsList() ? r->elements[0].str : r->str);
      err = r.error();
    } else {
      auto made = redis::Client::New(cfg);
      ASSERT_FALSE(made.ok()) << "a client started with no server";
      err = made.error();
    }
    trap.Disarm();
    EXPECT_NE(err.Message().find(cfg.Address), std::string::npos) << err.Message();
    metItself = err.Message().find("connected to itself") != std::string::npos;
  }
  EXPECT_TRUE(metItself) << "no connect met itself";

  // Nothing of that connection keeps the port.
  ASSERT_FALSE(server->Restart());
  if (client) {
    base::Result<redis::Reply> pong = base::Error::New("not tried");
    for (auto end = Clock::now() + 3s; !pong.ok() && Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      pong = client->Do({"PING"});
    }
    EXPECT_TRUE(pong.ok()) << pong.error().Message();
  }
}

TEST(RedisSelfConnect, RefusedInEveryModeAndTheServerCanListenAgain) {
  if (!std::getenv("KWIL_TEST_REDIS_ADDR")) GTEST_SKIP() << "KWIL_TEST_REDIS_ADDR not set";
  for (const Mode& m : Modes()) KillAndMeetItself(m);
}

}  // namespace
