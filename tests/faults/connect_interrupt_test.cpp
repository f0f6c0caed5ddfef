// Ctrl-C while a tool connects to a database server that takes the connection and never says a
// word: the first signal ends the attempt, and the tool, at once with its status for an
// interrupt, instead of after the connection's time-out with a failed start-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;

TEST(ConnectInterrupt, TheFirstSignalEndsTheAttemptAtOnce) {
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 16), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  testsupport::TempDir dir;
  dir.Write("config.yaml", "database:\n  default:\n    type: pgsql\n    host: 127.0.0.1\n    port: " +
                               std::to_string(ntohs(addr.sin_port)) +
                               "\n    user: nobody\n    pass: \"x\"\n    name: game\n    extra: connect_timeout=30\n");

  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"config-migrate", {}, 130,
       "config-migrate: interrupted by SIGINT while connecting to the database; no table was touched"},
      {"config-cdk", {"issue", "--count", "10", "--valid-until", "2099-12-31"}, 130,
       "config-cdk: stopped by signal 2 (Interrupt) while connecting to the database; nothing was stored"},
      {"config-data", {"export", dir.path() + "/out"}, 1,
       "config-data: stopped by signal 2 (Interrupt) while connecting to the database; nothing was changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    testsupport::RunSpec spec{testsupport::BinPath(c.tool), c.args};
    spec.workdir = dir.path();
    spec.env = {{"KWIL_CONFIG_FILE", std::nullopt}, {"KWIL_CONFIG_PATH", std::nullopt}, {"KWIL_LOG_DEBUG", "false"}};
    spec.timeout = 60s;
    testsupport::Child tool(spec);
    std::this_thread::sleep_for(1500ms);  // well into the wait for the server
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(tool.pid(), SIGINT), 0);
    testsupport::RunResult r = tool.Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the signal did not end the attempt";
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("failed to connect database"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  close(silent);
}

}  // namespace
