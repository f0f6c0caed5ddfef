// orm::Listener: a connection of its own that receives PostgreSQL notifications (LISTEN), for
// a process that must learn at once when another one has changed something.
//
// Notifications are delivered when the notifying transaction commits, and only to sessions
// listening at that moment: nothing is replayed to a listener that was disconnected. So a
// caller that opens a new Listener after a failure must re-read whatever the notifications
// stood for.
//
// The connection does nothing but wait: Wait polls its socket (and, optionally, a descriptor
// of the caller's that wakes it early), so it never blocks longer than asked, and TCP
// keepalives find a server that went silent. A broken connection is not reopened: Wait returns
// the error and the caller opens a new Listener (with its own back-off).
//
// Error texts hold no password (ScrubSecrets with the secrets given).
// Thread-safety: one thread uses a Listener; SessionPID may be read by any.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace orm {

struct Notification {
  std::string channel;
  std::string payload;
  int senderPID = 0;
};

class Listener {
 public:
  // Connects with the libpq connection string `conninfo` (client encoding UTF-8, the program's
  // name as the fallback application name), sets TCP keepalives (a silent server is given up
  // after about 20 s) and runs LISTEN on each of `channels`. Errors: the connection or a LISTEN
  // failed.
  static base::Result<std::unique_ptr<Listener>> Open(const std::string& conninfo, std::vector<std::string> secrets,
                                                      const std::vector<std::string>& channels);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The notifications received, waiting up to `timeout` for the first (none: the time passed,
  // or `wakeFd` became readable; the caller drains it). An error when the connection broke.
  base::Result<std::vector<Notification>> Wait(std::chrono::milliseconds timeout, int wakeFd = -1);

  // The server process of the session.
  int SessionPID() const { return pid_; }

 private:
  struct Conn;
  explicit Listener(std::unique_ptr<Conn> conn, std::vector<std::string> secrets, int pid);
  std::unique_ptr<Conn> conn_;
  std::vector<std::string> secrets_;
  int pid_ = 0;
};

}  // namespace orm
