// One connection to one Redis server (a data node or a sentinel): a TCP socket of our own,
// optionally under TLS, with the protocol's reader, time-outs on every step and the
// handshake (protocol version, authentication, database, role check).
//
// Time-outs: dialing (name resolution excepted: the system resolver's own limits apply),
// connecting and the TLS handshake together take at most dialTimeout; writing one batch of
// commands at most writeTimeout; reading its replies at most readTimeout, all of them however
// their bytes arrive (a server sending a byte now and then does not extend it). A time-out of
// 0 means none. A socket is never written when its peer has gone: writes use MSG_NOSIGNAL.
//
// A connection whose two ends have the same address and port is refused ("connect: connected
// to itself"): when nothing listens on a port inside the range the system takes its own ports
// from, a connect there can be given that very port and succeed on itself, and every command
// would then come back as its own reply. Such a socket is reset, so that it leaves nothing
// behind that would keep the server from listening on that port again.
//
// System calls: a command costs one send and, when its reply arrives in one piece, one
// receive that waits for it (the receive time-out of the socket is readTimeout). Waits that
// are the remainder of a deadline use poll.
//
// Thread-safety: a Conn is used by one thread at a time (the pool hands it out).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/redis/config.h"
#include "platform/redis/reply.h"
#include "platform/redis/tls.h"

namespace redis {

using Args = std::vector<std::string>;
// Commands sent together; they are the caller's and are not copied.
using Batch = std::vector<const Args*>;
using Clock = std::chrono::steady_clock;

Batch BatchOf(const std::vector<Args>& cmds);

// Now plus `d`, saturating (a time-out of years is no overflow); none (the far future) for 0.
Clock::time_point DeadlineAfter(Duration d);

// How to open and set up a connection.
struct ConnOptions {
  Duration dialTimeout{0};
  Duration readTimeout{0};
  Duration writeTimeout{0};
  std::shared_ptr<TlsContext> tls;  // none: plain TCP
  int64_t protocol = 2;             // 3: HELLO 3 (with the credentials when given)
  std::string user;
  std::string pass;  // secret: never shown
  int64_t db = 0;
  bool readOnly = false;      // READONLY: a Cluster replica may serve reads
  std::string expectRole;     // "master" or "slave": ROLE must report it; empty: not checked
};

class Conn {
 public:
  // Connects to `ep` and runs the handshake (one round trip). The error says which step
  // failed ("connect: ...", "TLS handshake: ...", "auth: WRONGPASS ...", "role: ...");
  // `definite` is set when the server answered with a refusal that a retry will not change.
  static base::Result<std::unique_ptr<Conn>> Dial(const Endpoint& ep, const ConnOptions& opt, bool* definite = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends the commands in one write and reads one reply each. On failure the connection is
  // unusable; `*sent` says whether any byte of the commands may have reached the server
  // (false: certainly none did, so they were not executed).
  base::Result<std::vector<Reply>> Exchange(const Batch& cmds, bool* sent);

  // True when the connection cannot carry another command: the server closed it or reset it,
  // or sent something nobody asked for (out-of-band pushes excepted). Does not block.
  // `heldOnly`: looks only at what the connection holds already, without a system call.
  bool Broken(bool heldOnly = false);

  Clock::time_point Created() const { return created_; }

 private:
  struct Io;
  explicit Conn(std::unique_ptr<Io> io);
  std::unique_ptr<Io> io_;
  Clock::time_point created_;
};

}  // namespace redis
