// A server that answers what it should not: an extra reply, bytes that are no reply, a
// length it will never send, or nothing. The client returns an error (or the right answer on
// a fresh connection), never a reply meant for another command, and never waits past its
// time-outs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/redis/redis.h"
#include "tests/support/own_redis.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts connections in turn; on connection k it answers its i-th read with script[k][i]
// (an empty answer: it stays silent), then holds the connection until the client closes it.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::vector<std::string>> script) : script_(std::move(script)) {
    listener_ = testsupport::ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    std::vector<std::thread> conns;
    for (const auto& answers : script_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      conns.emplace_back([fd, answers] {
        char buf[4096];
        for (const std::string& a : answers) {
          if (recv(fd, buf, sizeof buf, 0) <= 0) break;
          if (!a.empty()) send(fd, a.data(), a.size(), MSG_NOSIGNAL);
        }
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
      });
    }
    for (auto& t : conns) t.join();
  }

  std::vector<std::vector<std::string>> script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(RedisHostileServer, ErrorsOrTheRightAnswerNeverAnotherCommandsReply) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> script;  // the first answer of each connection is PING's
    const char* want;                              // the reply's text, or the start of the error
  };
  const Case cases[] = {
      {"an extra reply after PONG", {{"+PONG\r\n+EXTRA\r\n"}, {"$5\r\nright\r\n"}}, "right"},
      {"half a reply after PONG", {{"+PONG\r\n*2\r\n:1\r\n"}, {"$5\r\nright\r\n"}}, "right"},
      {"bytes that are no reply", {{"+PONG\r\n", "?what\r\n"}}, "protocol error: unknown reply type '?'"},
      {"a length it never sends", {{"+PONG\r\n", "$1073741824\r\nabc"}}, "protocol error: bulk text longer than 512 MiB"},
      {"silence", {{"+PONG\r\n", ""}}, "read: timed out"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.script);
    redis::Config cfg;
    cfg.Address = server.Address();
    cfg.ReadTimeout = 200ms;
    auto client = redis::Client::New(cfg);
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().Message();
    const auto start = Clock::now();
    auto r = (*client)->Do({"GET", "k"});
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
    const std::string got = r.ok() ? r->str : r.error().Message();
    if (r.ok()) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_NE(got.find(cfg.Address + ": GET: connection lost"), std::string::npos) << c.name << ": " << got;
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    }
  }
}

}  // namespace
