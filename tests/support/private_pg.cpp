/*
 * Sets up a throwaway PostgreSQL cluster in a temporary folder and drives it through initdb and
 * pg_ctl. Start() writes a password file, runs initdb, fills the connection fields and leaves the
 * launch to Restart(), so the first start and later ones share one path. The port is picked once
 * and kept in fields_, which both the server's options and ConnInfo() read, so clients can
 * reconnect with the same settings after a stop. running_ tells the destructor whether a server is
 * left to shut down.
 */
#include "tests/support/private_pg.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace testsupport {
namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin/";

// A loopback port nobody listens on at the moment.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// The server refuses to run as root: as root, its programs run as the user postgres.
std::vector<std::string> AsServerUser(std::vector<std::string> command) {
  if (geteuid() != 0) return command;
  // runuser hands on what follows "--" untouched, so options such as -D reach the PostgreSQL
  // program and not runuser.
  command.insert(command.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  return command;
}

RunResult RunCommand(std::vector<std::string> command) {
  command = AsServerUser(std::move(command));
  RunSpec spec{command[0], std::vector<std::string>(command.begin() + 1, command.end())};
  // Longer than the 60 seconds pg_ctl is told to wait at start, so pg_ctl gives up first and its
  // own message can be printed.
  spec.timeout = std::chrono::seconds(90);
  return Run(spec);
}

}  // namespace

std::unique_ptr<PrivatePostgres> PrivatePostgres::Start() {
  if (!std::filesystem::exists(kBin + "initdb")) {
    std::fprintf(stderr, "no PostgreSQL programs in %s\n", kBin.c_str());
    return nullptr;
  }
  std::unique_ptr<PrivatePostgres> pg(new PrivatePostgres());
  const std::string password = "private-" + std::to_string(getpid());
  const std::string pwfile = pg->dir_.Write("pwfile", password + "\n");
  pg->data_ = pg->dir_.path() + "/data";
  if (geteuid() == 0) {
    const passwd* user = getpwnam("postgres");
    if (user == nullptr) {
      std::fprintf(stderr, "no user postgres to run the server as\n");
      return nullptr;
    }
    // As root, initdb runs as postgres, which must read the password file and create the data
    // folder inside dir_.
    for (const auto& p : {pg->dir_.path(), pwfile}) {
      if (chown(p.c_str(), user->pw_uid, user->pw_gid) != 0) return nullptr;
    }
  }
  RunResult init = RunCommand({kBin + "initdb", "-D", pg->data_, "-U", "postgres", "--auth=scram-sha-256",
                               "--pwfile=" + pwfile, "--no-sync", "-E", "UTF8", "--locale=C.UTF-8"});
  if (init.status != 0) {
    std::fprintf(stderr, "initdb: %s%s\n", init.out.c_str(), init.err.c_str());
    return nullptr;
  }
  const int port = FreePort();
  pg->fields_ = {{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"user", "postgres"},
                 {"password", password}, {"dbname", "postgres"}, {"sslmode", "disable"}};
  if (!pg->Restart()) return nullptr;
  return pg;
}

PrivatePostgres::~PrivatePostgres() {
  if (running_) Stop("immediate");
}

std::string PrivatePostgres::ConnInfo() const {
  std::string out;
  for (const auto& [k, v] : fields_) out += k + "=" + v + " ";
  return out;
}

RunResult PrivatePostgres::Ctl(std::vector<std::string> args) {
  args.insert(args.begin(), {kBin + "pg_ctl", "-D", data_});
  return RunCommand(std::move(args));
}

bool PrivatePostgres::Stop(const std::string& mode) {
  RunResult r = Ctl({"-m", mode, "-w", "stop"});
  if (r.status != 0) std::fprintf(stderr, "pg_ctl stop: %s%s\n", r.out.c_str(), r.err.c_str());
  // A failed stop leaves running_ true, so the destructor tries once more in immediate mode.
  running_ = r.status != 0;
  return r.status == 0;
}

bool PrivatePostgres::Restart() {
  // Even with fsync off, committed data survives an immediate stop: only a crash of the operating
  // system loses writes not yet flushed.
  const std::string options = "-c listen_addresses=127.0.0.1 -p " + fields_.at("port") +
                              " -c unix_socket_directories=" + dir_.path() + " -c fsync=off";
  RunResult r = Ctl({"-l", dir_.path() + "/server.log", "-w", "-t", "60", "-o", options, "start"});
  if (r.status != 0) {
    std::fprintf(stderr, "pg_ctl start: %s%s\n", r.out.c_str(), r.err.c_str());
    return false;
  }
  running_ = true;
  return true;
}

}  // namespace testsupport
