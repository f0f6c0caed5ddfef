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
// With a `pace`, every answer but a connection's first (PING's) is sent a byte at a time, one
// each `pace`.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::vector<std::string>> script, std::chrono::milliseconds pace = {})
      : script_(std::move(script)), pace_(pace) {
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
      conns.emplace_back([fd, answers, pace = pace_] {
        char buf[4096];
        for (size_t i = 0; i < answers.size(); ++i) {
          if (recv(fd, buf, sizeof buf, 0) <= 0) break;
          const std::string& a = answers[i];
          if (i == 0 || pace.count() == 0) {
            send(fd, a.data(), a.size(), MSG_NOSIGNAL);
            continue;
          }
          for (char byte : a) {  // until the client has gone
            if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(pace);
          }
        }
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
      });
    }
    for (auto& t : conns) t.join();
  }

  std::vector<std::vector<std::string>> script_;
  std::chrono::milliseconds pace_;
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

// The read time-out bounds the whole reply: a server sending it a byte every 50 ms (each
// arriving well within the time-out) does not hold the call past it.
TEST(RedisHostileServer, ReplyDrippedByteByByteEndsAtTheReadTimeOut) {
  ScriptedServer server({{"+PONG\r\n", "$100\r\n" + std::string(100, 'x') + "\r\n"}}, 50ms);
  redis::Config cfg;
  cfg.Address = server.Address();
  cfg.ReadTimeout = 300ms;
  auto client = redis::Client::New(cfg);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  const auto start = Clock::now();
  auto r = (*client)->Do({"GET", "k"});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok()) << "a reply of 5 s came within 300 ms";
  EXPECT_NE(r.error().Message().find(cfg.Address + ": GET: connection lost"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("read: timed out"), std::string::npos) << r.error().Message();
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
}

}  // namespace
