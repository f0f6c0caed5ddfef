// A PostgreSQL cluster of a test's own, for tests that stop, kill or restart the server (the
// shared server of KWIL_TEST_PG_DSN must stay up for every other test).
//
// Create() runs initdb in a fresh temporary folder (superuser "postgres" with a password,
// SCRAM authentication, no fsync) and picks a free loopback port; the server listens on that
// port only (no Unix socket). When the test runs as root, the server runs as the user
// "postgres", as the packaged server does. The destructor kills the server and removes the
// folder.
//
// Thread-safety: one thread drives a cluster; Fields() and ConnInfo() may be read by any.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "tests/support/subprocess.h"

namespace testsupport {

class OwnPostgres {
 public:
  // A new, stopped cluster; nullptr (with the reason in *why) when the server programs are
  // missing or initdb fails.
  static std::unique_ptr<OwnPostgres> Create(std::string* why);
  ~OwnPostgres();
  OwnPostgres(const OwnPostgres&) = delete;
  OwnPostgres& operator=(const OwnPostgres&) = delete;

  // Starts the server unless it runs, then waits (up to a minute) until it accepts
  // connections: after a kill, or a lost backend, the server first recovers from its
  // write-ahead log.
  base::Error Start();
  // A fast shutdown: sessions are ended, the server exits cleanly.
  void Stop();
  // A crash: SIGKILL to the server and every one of its processes at once, as a power cut or
  // the kernel's OOM killer would end them; returns once all of them are gone.
  void Kill();
  // SIGKILL to one backend (`pid`): the server ends every session and recovers on its own
  // (Start() waits for that); returns once the server has begun its recovery.
  void KillBackend(pid_t pid);
  bool Running() const { return postmaster_ > 0; }

  // Before Start(): listen on every address of the machine and take password logins from any
  // address, for tests of connections that leave the loopback range.
  void ListenEverywhere();
  // Before Start(): TLS on, with a new self-signed certificate made by the openssl program; an
  // error when it cannot be made.
  base::Error EnableTLS();

  int port() const { return port_; }
  // host, port, user, password and dbname (the given one) for libpq.
  std::map<std::string, std::string> Fields(const std::string& dbname = "postgres") const;
  std::string ConnInfo(const std::string& dbname = "postgres") const;
  // A YAML configuration whose group "default" is `dbname` on this server.
  std::string ConfigYaml(const std::string& dbname) const;
  // The server's log so far (for failure messages).
  std::string Log() const;

 private:
  OwnPostgres() = default;
  std::vector<pid_t> Children() const;

  std::unique_ptr<TempDir> dir_;
  std::string bin_;
  std::string password_;
  int port_ = 0;
  pid_t postmaster_ = -1;
  std::string listen_ = "127.0.0.1";
  bool tls_ = false;
};

// A free TCP port on 127.0.0.1 (free when asked; another process may take it later).
int FreeLoopbackPort();

}  // namespace testsupport
