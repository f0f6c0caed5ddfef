// redis: a Redis client over one connection (hiredis), and its settings record.
//
// New() connects with dialTimeout, applies readTimeout / writeTimeout to every command,
// authenticates (AUTH user pass, or AUTH pass), selects `db` and pings; any failure is
// returned as an error naming the address and the cause (never the password). Settings this
// client cannot honour (TLS, sentinel, cluster, replica-only) and negative time-outs are
// rejected by New(); a time-out of 0 means none, and one under a microsecond counts as one
// microsecond. The pool sizes and lifetimes are accepted and have no effect on a single
// connection.
//
// Reconnecting: a connection that failed (a read time-out, a reset) or that the server has
// closed (a restart, its idle time-out) is replaced on the next call: up to two connection
// attempts, each within the configured time-outs, with the same authentication and database.
// A command is never sent twice: when the connection fails after it was sent, Do() returns
// an error saying that its outcome is unknown.
//
// Thread-safety: a Client is safe for concurrent use (one mutex around the connection).
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/config/config.h"

namespace redis {

using Duration = std::chrono::nanoseconds;

// Client settings, as the "redis.kwil" node gives them.
struct Config {
  std::string Address = "127.0.0.1:6379";
  int64_t Db = 0;
  std::string User;
  std::string Pass;  // secret: never logged or shown
  std::string SentinelUser;
  std::string SentinelPass;  // secret
  int64_t MinIdle = 0;
  int64_t MaxIdle = 0;
  int64_t MaxActive = 0;
  Duration MaxConnLifetime{0};
  Duration IdleTimeout{0};
  Duration WaitTimeout{0};
  Duration DialTimeout{std::chrono::seconds(10)};
  Duration ReadTimeout{std::chrono::seconds(30)};
  Duration WriteTimeout{std::chrono::seconds(30)};
  std::string MasterName;
  bool TLS = false;
  bool TLSSkipVerify = false;
  bool SlaveOnly = false;
  bool Cluster = false;
  int64_t Protocol = 0;
};

// Maps a section onto `cfg`: names compared loosely (conf::LooseNameEquals); keys that match
// no setting and values that do not convert are ignored. Durations: a bare number counts
// nanoseconds, any other text is a duration text ("30s").
void MapNode(const conf::Value& node, Config& cfg);

// The socket time-out for `d`: rounded up to whole microseconds; zero (none) for 0 or less.
timeval SocketTimeout(Duration d);

// One reply.
struct Reply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // status, string or error text
  int64_t integer = 0;
  std::vector<Reply> elements;
};

class Client {
 public:
  static base::Result<std::shared_ptr<Client>> New(const Config& cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command (arguments binary-safe). A reply of type kError is returned as a reply,
  // not as an error; an error means the connection failed.
  base::Result<Reply> Do(const std::vector<std::string>& args);
  const std::string& Address() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace redis
