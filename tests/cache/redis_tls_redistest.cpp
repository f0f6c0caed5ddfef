// TLS: certificates verified against the trust store and the host name, refused when they do
// not hold; and passwords absent from every error, whatever fails.
#include <gtest/gtest.h>

#include <functional>

#include "platform/redis/redis.h"
#include "tests/support/own_redis.h"
#include "tests/support/redis_modes.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Clients are pointed at servers named by environment variables, and at a locked one started here,
// to see which settings connect and what the error says when they do not. An unset variable reads
// as empty, which the skip checks take to mean that the servers are not running. The fixture's
// tests start from one working configuration and change a copy, so a failure can be put down to
// that change. The password test stands outside the fixture because it depends on the sentinels
// instead. Most failures are expected from Client::New already, before any command is sent.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

class RedisTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("KWIL_TEST_REDIS_TLS_ADDR").empty()) GTEST_SKIP() << "the TLS servers are not running";
    good = testsupport::TlsRedis();  // trusts the test authority
  }
  redis::Config good;
};

TEST_F(RedisTls, CertificatesThatDoNotHoldAreRefusedWithTheAddress) {
  // The port is what follows the last colon, so that the second case can reach the same server as
  // "localhost". Its certificate must then hold for the name as well as for the address.
  const std::string port = good.Address.substr(good.Address.rfind(':') + 1);
  struct Case {
    const char* name;
    std::string address;
    const char* want;  // empty: the connection works
  };
  const Case cases[] = {
      {"good, by address", good.Address, ""},
      {"good, by host name", "localhost:" + port, ""},
      {"issued for another host", Env("KWIL_TEST_REDIS_TLS_WRONG_HOST_ADDR"), "certificate verify failed: IP address mismatch"},
      {"untrusted issuer", Env("KWIL_TEST_REDIS_TLS_UNTRUSTED_ADDR"), "certificate verify failed: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    redis::Config cfg = good;
    cfg.Address = c.address;
    auto client = redis::Client::New(cfg);
    if (*c.want == '\0') {
      ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().Message();
      auto pong = (*client)->Do({"PING"});
      ASSERT_TRUE(pong.ok()) << c.name;
      EXPECT_EQ(pong->str, "PONG");
      continue;
    }
    ASSERT_FALSE(client.ok()) << c.name;
    const std::string msg = client.error().Message();
    // The message must open with the address and the stage that failed; the reason is searched for
    // anywhere after that.
    EXPECT_TRUE(msg.starts_with("redis " + c.address + ": TLS handshake: ")) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
  }
}

TEST_F(RedisTls, SkippingVerificationAcceptsAnyCertificate) {
  redis::Config cfg = good;
  // This is the server whose issuer is refused in the test above, so the flag alone makes the
  // difference.
  cfg.Address = Env("KWIL_TEST_REDIS_TLS_UNTRUSTED_ADDR");
  cfg.TLSSkipVerify = true;
  auto client = redis::Client::New(cfg);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ((*client)->Do({"PING"})->str, "PONG");
}

TEST_F(RedisTls, PlainAndTlsMismatchesFailWithinTheTimeOuts) {
  redis::Config plainToTls = good;
  plainToTls.TLS = false;
  redis::Config tlsToPlain = good;
  tlsToPlain.Address = Env("KWIL_TEST_REDIS_ADDR");
  // Each configuration is taken by value, because its time-outs are changed in the loop.
  for (redis::Config cfg : {plainToTls, tlsToPlain}) {
    // Either side may sit waiting for bytes that the other will not send, so a time-out has to end
    // the attempt. All three together come to 900 ms, well below the 3 s allowed.
    cfg.DialTimeout = cfg.ReadTimeout = cfg.WriteTimeout = 300ms;
    const auto start = Clock::now();
    auto client = redis::Client::New(cfg);
    ASSERT_FALSE(client.ok()) << cfg.Address;
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_NE(client.error().Message().find(cfg.Address), std::string::npos) << client.error().Message();
  }
}

TEST(RedisSecrets, PasswordsAreAbsentFromEveryError) {
  if (Env("KWIL_TEST_REDIS_SENTINELS").empty()) GTEST_SKIP() << "the sentinels are not running";
  const std::string secret = "pw-hunter2-secret";
  std::string why;
  testsupport::OwnRedis::Options locked;
  // The server's password is the wrong one with a prefix. Both share the part searched for below,
  // so one search catches a leak of either.
  locked.args = {"--requirepass", "right-" + secret};
  auto server = testsupport::OwnRedis::Start(&why, locked);
  ASSERT_TRUE(server) << why;
  struct Case {
    const char* name;
    std::function<void(redis::Config&)> set;
    const char* want;
  };
  // The lambdas hold server by reference and run only in the loop below, so it has to outlive
  // them.
  const Case cases[] = {
      {"wrong password", [&](redis::Config& c) { c.Address = server->Address(); c.Pass = secret; }, "auth: WRONGPASS"},
      {"wrong user and password", [&](redis::Config& c) { c.Address = server->Address(); c.User = secret; c.Pass = secret; }, "auth: WRONGPASS"},
      {"protocol 3, wrong password", [&](redis::Config& c) { c.Address = server->Address(); c.Pass = secret; c.Protocol = 3; }, "WRONGPASS"},
      {"no password", [&](redis::Config& c) { c.Address = server->Address(); }, "NOAUTH"},
      {"unreachable", [&](redis::Config& c) { c.Address = "127.0.0.1:1"; c.Pass = secret; }, "127.0.0.1:1: connect:"},
      {"password in the address", [&](redis::Config& c) { c.Address = "u:" + secret + "@127.0.0.1:1"; }, "give host:port only"},
      {"wrong sentinel password",
       [&](redis::Config& c) {
         // This assignment replaces the whole configuration, so the password has to be set after
         // it or it would be lost.
         c = testsupport::SentinelRedis();
         c.SentinelPass = secret;
       },
       "no sentinel named the primary"},
      {"wrong data password behind the sentinels",
       [&](redis::Config& c) {
         // The sentinels' own settings stay right here, so the lookup of the primary succeeds and
         // the refusal comes from the data server.
         c = testsupport::SentinelRedis();
         c.Pass = secret;
       },
       "auth: WRONGPASS"},
      {"unknown primary name",
       [&](redis::Config& c) {
         c = testsupport::SentinelRedis();
         c.MasterName = "nobody";
         // The password has no part in this failure; it is set so that there is something the
         // message could give away.
         c.Pass = secret;
       },
       "no primary named \"nobody\""},
  };
  for (const Case& c : cases) {
    // Every case starts from a default configuration, so no setting carries over from the one
    // before.
    redis::Config cfg;
    c.set(cfg);
    auto client = redis::Client::New(cfg);
    ASSERT_FALSE(client.ok()) << c.name;
    const std::string msg = client.error().Message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << c.name << ": " << msg;
  }
  // A working client whose calls then fail says nothing of the password either.
  redis::Config cfg;
  cfg.Address = server->Address();
  cfg.Pass = "right-" + secret;
  // The BLPOP below asks the server to wait 1 s, ten times this limit, so the call is bound to end
  // in a time-out on the client's side.
  cfg.ReadTimeout = 100ms;
  auto client = redis::Client::New(cfg);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto timedOut = (*client)->Do({"BLPOP", "nothing", "1"});
  ASSERT_FALSE(timedOut.ok());
  // The server is killed only after the time-out has been seen, so the two errors come from
  // different causes: a reply that is late, and a server that is gone.
  server->Kill();
  auto down = (*client)->Do({"PING"});
  ASSERT_FALSE(down.ok());
  for (const std::string& msg : {timedOut.error().Message(), down.error().Message()}) {
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  }
}

}  // namespace
