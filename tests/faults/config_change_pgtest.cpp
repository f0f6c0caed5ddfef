// The configuration file changing or disappearing while a process runs: settings are read once,
// so what the process does afterwards follows the file as it was at start-up. Parts read late
// (the database group, at the first table) come from that same reading.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "common/kwil/kwilconfig/kwilconfig.h"
#include "platform/database/database.h"
#include "tests/support/own_redis.h"
#include "tests/support/scratch_db.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;

// The ways a file changes under a running process.
struct Change {
  const char* name;
  void (*apply)(const std::string& path);
};

const Change kChanges[] = {
    {"rewritten", [](const std::string& p) {
       std::ofstream(p, std::ios::trunc) << "vorlane:\n  autoMigrate: false\nserver:\n  name: second\n"
                                            "database:\n  default:\n    type: pgsql\n    host: 127.0.0.1\n"
                                            "    port: 1\n    name: decoy\n";
     }},
    {"truncated to garbage", [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "{{ not: [yaml"; }},
    {"removed", [](const std::string& p) { std::filesystem::remove(p); }},
    {"replaced by a folder", [](const std::string& p) {
       std::filesystem::remove(p);
       std::filesystem::create_directory(p);
     }},
};

TEST(ConfigChange, SettingsAndLateReadsFollowTheFileAsItWasAtStartUp) {
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    testsupport::TempDir dir;
    const std::string path =
        dir.Write("config.yaml",
                  "vorlane:\n  autoMigrate: true\nserver:\n  name: first\ndatabase:\n  default:\n    type: pgsql\n"
                  "    host: db.internal\n    port: 5432\n    name: game\n");
    setenv("KWIL_CONFIG_PATH", dir.path().c_str(), 1);
    conf::TEST_Reset();
    database::TEST_Reset();
    kwilconfig::Init();
    ASSERT_TRUE(kwilconfig::Config->AutoMigrate);

    change.apply(path);

    EXPECT_TRUE(kwilconfig::Config->AutoMigrate);
    EXPECT_EQ(kwilconfig::Config->Name, "first");
    EXPECT_EQ(conf::ToText(kwilconfig::GetCfgWithDefault(nullptr, "server.name", "")), "first");
    auto node = database::GetNode("default");  // first asked for now, after the change
    ASSERT_TRUE(node.ok()) << node.error().Message();
    EXPECT_EQ(node->Host, "db.internal");
    EXPECT_EQ(node->Name, "game");
  }
  unsetenv("KWIL_CONFIG_PATH");
}

// Whether a client has a connection open to `port` on loopback (the server may not have
// accepted it yet).
bool ConnectedTo(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (remote.size() >= 5 && remote.substr(remote.size() - 5) == want && state == "01") return true;
  }
  return false;
}

// The check executable with migration on in its file, held in start-up right after reading the
// file (its Redis client waits for a frozen server) while the file changes; it then migrates
// the database the file named at start-up and runs in Redis mode, as that file said.
TEST(ConfigChange, CheckExecutableFinishesWithTheFileItStartedWith) {
  if (!std::getenv("KWIL_TEST_PG_DSN")) GTEST_SKIP() << "KWIL_TEST_PG_DSN not set";
  std::string why;
  auto redis = testsupport::OwnRedis::Start(&why);
  ASSERT_TRUE(redis) << why;
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    auto db = testsupport::ScratchDatabase::Create();
    ASSERT_TRUE(db);
    const auto& f = db->fields();
    testsupport::TempDir dir;
    const std::string path = dir.Write(
        "config.yaml", "vorlane:\n  autoMigrate: true\ndatabase:\n  default:\n    type: pgsql\n    host: " +
                           f.at("host") + "\n    port: " + f.at("port") + "\n    user: " + f.at("user") +
                           "\n    pass: \"" + f.at("password") + "\"\n    name: " + f.at("dbname") +
                           "\nredis:\n  kwil:\n    address: \"" + redis->Address() + "\"\n    readTimeout: 60s\n");
    redis->Freeze();
    testsupport::RunSpec spec{testsupport::BinPath("config-service-check"), {}};
    spec.workdir = dir.path();
    spec.env["VORLANE_AUTOMIGRATE"] = std::nullopt;
    spec.env["KWIL_CONFIG_FILE"] = std::nullopt;
    spec.env["KWIL_CONFIG_PATH"] = std::nullopt;
    spec.timeout = 90s;
    auto run = std::async(std::launch::async, [&spec] { return testsupport::Run(spec); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ConnectedTo(redis->port()) && std::chrono::steady_clock::now() < deadline &&
           run.wait_for(10ms) != std::future_status::ready) {
    }
    ASSERT_TRUE(ConnectedTo(redis->port())) << "start-up never reached Redis";

    change.apply(path);
    redis->Thaw();
    testsupport::RunResult r = run.get();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("PASS\n")) << r.out;
    EXPECT_NE(r.out.find("是否缓存模式: true"), std::string::npos) << r.out;
    auto check = db->Connect();
    ASSERT_TRUE(check);
    auto rows = check->Rows({"SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->front()[0], "27");
  }
}

}  // namespace
