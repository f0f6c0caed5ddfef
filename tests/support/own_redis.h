// A redis-server of a test's own on a free loopback port, for tests that stop, kill, freeze or
// restart the server (the shared one of KWIL_TEST_REDIS_ADDR must stay up for the others).
// No persistence: a restarted server is empty. The destructor kills it.
//
// Thread-safety: one thread drives a server; Address() may be read by any.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/base/error.h"

namespace testsupport {

class OwnRedis {
 public:
  // A running server; nullptr (with the reason in *why) when it does not start.
  static std::unique_ptr<OwnRedis> Start(std::string* why);
  ~OwnRedis();
  OwnRedis(const OwnRedis&) = delete;
  OwnRedis& operator=(const OwnRedis&) = delete;

  // Starts it again on the same port (after Kill) and waits until it answers PING.
  base::Error Restart();
  // SIGKILL: every connection is cut at once.
  void Kill();
  // SIGSTOP / SIGCONT: connections stay open and nothing is answered meanwhile.
  void Freeze();
  void Thaw();

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  OwnRedis() = default;
  base::Error Launch();

  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport
