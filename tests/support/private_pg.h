// A PostgreSQL server of a test's own (initdb and pg_ctl, as scripts/test starts the shared
// one) on a free loopback port, for tests that stop the server under a running program. The
// cluster lives in a temporary folder, removed with the object.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tests/support/subprocess.h"

namespace testsupport {

class PrivatePostgres {
 public:
  // Initialises and starts a cluster; null when PostgreSQL's programs are missing or fail (the
  // reason on standard error).
  static std::unique_ptr<PrivatePostgres> Start();
  // Stops the server at once and removes its files.
  ~PrivatePostgres();
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  // host, port, user, password and dbname (postgres) of the superuser.
  const std::map<std::string, std::string>& fields() const { return fields_; }
  std::string ConnInfo() const;

  // pg_ctl stop with the shut-down mode "fast" or "immediate"; true when it stopped.
  bool Stop(const std::string& mode);
  // Starts the stopped server again on the same port; true when it accepts connections.
  bool Restart();

 private:
  PrivatePostgres() = default;
  RunResult Ctl(std::vector<std::string> args);
  TempDir dir_;
  std::string data_;
  std::map<std::string, std::string> fields_;
  bool running_ = false;
};

}  // namespace testsupport
