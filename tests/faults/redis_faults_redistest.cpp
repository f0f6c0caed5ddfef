// Redis going away after start-up, through the framework's Redis-backed cache (CacheManager
// after the real start-up steps in Redis mode), on a redis-server of the test's own: killed,
// restarted, frozen, or closing the connection. Cache calls return an error or reconnect; none
// crashes, and none waits much longer than the configured time-outs allow; a down server is
// not tried for every call, and one that is back is reached within the back-off's bound. And
// a peer that closes the connection while a large value is being written to it, over TCP and
// TLS: the write fails, the process does not die of SIGPIPE.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/kwil/kwil.h"
#include "common/kwil/kwilconfig/kwilconfig.h"
#include "tests/support/own_redis.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The time-outs of the node, and the most one call may take with them: a connection attempt
// (or a stale connection found dead, then one attempt), a write and a read, plus a generous
// margin for a loaded machine. Far below what a hang would take.
constexpr const char* kTimeOuts = "    dialTimeout: 300ms\n    readTimeout: 300ms\n    writeTimeout: 300ms\n";
constexpr auto kCallBound = 5s;
// A server that is back is tried again within the longest back-off (1 s), plus a margin.
constexpr auto kReconnectBound = 3s;

class RedisFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("KWIL_TEST_REDIS_ADDR")) return;
    std::string why;
    server_ = testsupport::OwnRedis::Start(&why).release();
    ASSERT_NE(server_, nullptr) << why;
    static testsupport::TempDir dir;
    dir.Write("config.yaml", "redis:\n  kwil:\n    address: \"" + server_->Address() + "\"\n" + kTimeOuts);
    setenv("KWIL_CONFIG_PATH", dir.path().c_str(), 1);
    conf::TEST_Reset();
    kwilconfig::Init();
    kwil::InitValues();
    kwil::InitRuntime();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!std::getenv("KWIL_TEST_REDIS_ADDR")) GTEST_SKIP() << "KWIL_TEST_REDIS_ADDR not set";
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(kwil::IsRedisMode);
    cache_ = kwil::CacheManager;
    ASSERT_FALSE(cache_->InMemory());
  }
  void TearDown() override {
    if (server_ != nullptr) server_->Thaw();
  }

  // Runs `call`, which must end within kCallBound; its error, which names the server.
  template <class Call>
  base::Error Bounded(const char* what, Call call) {
    const auto start = Clock::now();
    base::Error err = call();
    EXPECT_LT(Clock::now() - start, kCallBound) << what << " waited too long";
    if (err) {
      EXPECT_NE(err.Message().find(server_->Address()), std::string::npos) << what << ": " << err.Message();
    }
    return err;
  }

  // After the server came back: true once a call succeeds, within kReconnectBound.
  bool Reconnected() {
    for (auto end = Clock::now() + kReconnectBound; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (cache_->Get("k").ok()) return true;
    }
    return false;
  }

  // Runs every cache call once; returns how many failed.
  int EveryCall() {
    int failed = 0;
    auto bounded = [&](const char* what, auto call) { failed += Bounded(what, call) ? 1 : 0; };
    bounded("Set", [&] { return cache_->Set("k", "v", 10s); });
    bounded("Get", [&] { return cache_->Get("k").error(); });
    bounded("Contains", [&] { return cache_->Contains("k").error(); });
    bounded("Remove", [&] { return cache_->Remove("k"); });
    bounded("Size", [&] { return cache_->Size().error(); });
    bounded("Clear", [&] { return cache_->Clear(); });
    return failed;
  }

  static testsupport::OwnRedis* server_;
  std::shared_ptr<cache::Cache> cache_;
};

testsupport::OwnRedis* RedisFaults::server_ = nullptr;

TEST_F(RedisFaults, RestartedServerIsReachedAgainEmpty) {
  ASSERT_FALSE(cache_->Set("kept", "1"));
  ASSERT_FALSE(server_->Restart());
  auto got = cache_->Get("kept");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got->has_value()) << "a server without persistence comes back empty";
  EXPECT_EQ(EveryCall(), 0);
}

TEST_F(RedisFaults, DownServerGivesErrorsUntilItIsBack) {
  server_->Kill();
  EXPECT_EQ(EveryCall(), 6);
  EXPECT_EQ(EveryCall(), 6) << "and again: nothing is left half-open";

  // Eight threads calling without a pause for half a second: calls fail at once, and the
  // server is tried a few times (as the back-off doubles), not once per call.
  const uint64_t dialsBefore = kwil::Redis->Stats().dials;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        calls++;
        if (cache_->Get("k").ok()) succeeded++;
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  for (auto& t : threads) t.join();
  const uint64_t dials = kwil::Redis->Stats().dials - dialsBefore;
  EXPECT_EQ(succeeded.load(), 0);
  EXPECT_GT(calls.load(), 100);
  EXPECT_LE(dials, 12u) << "connection attempts for " << calls.load() << " calls";

  ASSERT_FALSE(server_->Restart());
  EXPECT_TRUE(Reconnected());
  EXPECT_EQ(EveryCall(), 0);
}

TEST_F(RedisFaults, FrozenServerCallsEndAtTheTimeOuts) {
  ASSERT_FALSE(cache_->Set("k", "v"));
  server_->Freeze();
  EXPECT_EQ(EveryCall(), 6);
  // A value larger than the socket buffers: the write itself stops at the write time-out.
  const std::string big(8 << 20, 'x');
  EXPECT_TRUE(Bounded("Set of 8 MiB", [&] { return cache_->Set("big", big); }));
  server_->Thaw();
  EXPECT_EQ(EveryCall(), 0);
}

TEST_F(RedisFaults, ConnectionsClosedByTheServerAreReplaced) {
  ASSERT_FALSE(cache_->Set("k", "v"));
  // Another client makes the server close every other ordinary connection, ours included.
  redis::Config cfg;
  cfg.Address = server_->Address();
  auto other = redis::Client::New(cfg);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  auto killed = (*other)->Do({"CLIENT", "KILL", "TYPE", "normal"});
  ASSERT_TRUE(killed.ok()) << killed.error().Message();
  EXPECT_GE(killed->integer, 1);
  auto got = cache_->Get("k");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->value_or(""), "v");
  EXPECT_EQ(EveryCall(), 0);
}

TEST_F(RedisFaults, ServerKilledWhileLargeValuesAreSent) {
  // Values large enough that the server dies with part of them unread, which resets the
  // connection under the writer.
  const std::string big(32 << 20, 'x');
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> done{false};
    base::Error err;
    std::thread writer([&] {
      for (int i = 0; i < 50 && !err; ++i) err = cache_->Set("big", big);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 20 * round));
    server_->Kill();
    writer.join();
    EXPECT_TRUE(err) << "a set while the server died";
    ASSERT_FALSE(server_->Restart());
    EXPECT_TRUE(Reconnected());
    EXPECT_EQ(EveryCall(), 0);
  }
}

TEST_F(RedisFaults, CallsFromSeveralThreadsThroughRestartsAndOutages) {
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::atomic<int64_t> longestMs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "t" + std::to_string(t);
      while (!stop) {
        const auto start = Clock::now();
        base::Error err = cache_->Set(key, "v", 5s);
        if (!err) err = cache_->Get(key).error();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        int64_t seen = longestMs.load();
        while (ms > seen && !longestMs.compare_exchange_weak(seen, ms)) {
        }
        (err ? failed : ok)++;
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(server_->Restart());
    std::this_thread::sleep_for(200ms);
    server_->Kill();
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(server_->Restart());
  }
  std::this_thread::sleep_for(200ms);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(ok.load(), 0);
  EXPECT_GT(failed.load(), 0) << "the outages were seen";
  // Each thread has a connection of its own: a call waits for nobody else's.
  EXPECT_LT(longestMs.load(), std::chrono::duration_cast<std::chrono::milliseconds>(kCallBound).count());
  EXPECT_TRUE(Reconnected());
  EXPECT_EQ(EveryCall(), 0);
}

// A server that answers PING, then, while the next command is being written to it, closes
// its side (FIN) and then the whole connection with data unread (RST): the writer's next
// write meets a connection that is gone, the moment that raises SIGPIPE.
class VanishingPeer {
 public:
  explicit VanishingPeer(SSL_CTX* tls) : tls_(tls) {
    listener_ = testsupport::ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~VanishingPeer() {
    thread_.join();
    close(listener_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) ADD_FAILURE() << "TLS accept failed";
    }
    auto read = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(recv(fd, buf, n, 0)); };
    std::string got;
    char buf[4096];
    while (got.find("PING\r\n") == std::string::npos) {
      const int n = read(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    const char pong[] = "+PONG\r\n";
    if (ssl) {
      SSL_write(ssl, pong, 7);
    } else {
      send(fd, pong, 7, MSG_NOSIGNAL);
    }
    (void)read(buf, 1);  // the next command has begun
    shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(100ms);
    close(fd);
    if (ssl) SSL_free(ssl);
  }

  SSL_CTX* tls_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(RedisPeerGone, WritingToAConnectionThePeerClosedIsAnErrorNotADeath) {
  SSL_CTX* tls = nullptr;
  const char* ca = std::getenv("KWIL_TEST_REDIS_TLS_CA");
  if (ca != nullptr) {
    const std::string folder = std::string(ca).substr(0, std::string(ca).rfind('/'));
    tls = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(tls, (folder + "/good.crt").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(tls, (folder + "/good.key").c_str(), SSL_FILETYPE_PEM), 1);
  }
  std::vector<SSL_CTX*> kinds{nullptr};  // plain TCP, then TLS when its certificates exist
  if (tls != nullptr) kinds.push_back(tls);
  for (SSL_CTX* ctx : kinds) {
    SCOPED_TRACE(ctx ? "TLS" : "TCP");
    VanishingPeer peer(ctx);
    redis::Config cfg;
    cfg.Address = peer.Address();
    cfg.TLS = ctx != nullptr;
    cfg.TLSSkipVerify = cfg.TLS;
    cfg.WriteTimeout = cfg.ReadTimeout = 5s;
    auto client = redis::Client::New(cfg);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto set = (*client)->Do({"SET", "big", std::string(32 << 20, 'x')});
    ASSERT_FALSE(set.ok());
    EXPECT_NE(set.error().Message().find(peer.Address() + ": SET: connection lost"), std::string::npos)
        << set.error().Message();
  }
  SSL_CTX_free(tls);
}

}  // namespace
