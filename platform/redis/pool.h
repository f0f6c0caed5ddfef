// A pool of connections to one server.
//
// Acquire() hands a caller a connection of its own: the most recently returned idle one that
// is still sound (not past its lifetime or idle time, not closed by the server), else a new
// one while fewer than maxActive are open, else it waits up to waitTimeout for one to be
// returned. A connection that failed is dropped, never handed out again. Returned
// connections stay idle up to maxIdle. Maintain(), run periodically by the client, closes
// those idle past idleTimeout or older than maxConnLifetime and opens connections ahead until
// minIdle are idle. Dialing happens outside the pool's lock.
//
// An idle connection is checked before it is handed out (has the server closed it, or sent
// something nobody asked for?), except when it came back within the last few microseconds:
// a caller that reuses it at once pays no system call for a check that could not tell a close
// so recent from one that follows its command.
//
// Back-off: after a failed dial, no new connection is tried for a while (10 ms after the first
// failure, doubling with each further one up to 1 s, each wait drawn at random between half
// and all of that, so that clients do not retry in step); then one caller tries while the
// others keep failing at once. Meanwhile a caller that would need a new connection gets the
// last dial's error at once, saying when the next attempt is due. A down server thus gets about
// one connection attempt a second from a client, whatever the number of callers; one that
// comes back is reached within about a second. A successful dial ends the back-off.
//
// Thread-safety: safe for concurrent use. A Lease belongs to the thread that acquired it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/redis/conn.h"

namespace redis {

struct PoolLimits {
  int64_t minIdle = 0;
  int64_t maxIdle = 10;
  int64_t maxActive = 100;  // 0: no limit
  Duration maxConnLifetime{0};
  Duration idleTimeout{0};
  Duration waitTimeout{0};
};

struct PoolStats {
  size_t open = 0;      // idle, in use and being dialed
  size_t idle = 0;
  size_t peakOpen = 0;  // the most open at once
  uint64_t dials = 0;
};

class Pool;

// One connection taken from a pool; returned to it when the lease ends, unless Drop()ped.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  // True when the connection was dialed for this lease (it was never used before).
  bool Fresh() const { return fresh_; }
  // The connection failed: close it instead of returning it.
  void Drop();

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, bool fresh);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  bool fresh_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `dial` opens and sets up one connection; its error is returned by Acquire as it is.
  using Dialer = std::function<base::Result<std::unique_ptr<Conn>>()>;
  static std::shared_ptr<Pool> New(Dialer dial, PoolLimits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection, or the dial's error (during the back-off: the last one, at once), or
  // "no free connection within waitTimeout ...".
  base::Result<Lease> Acquire();
  // Closes idle connections past their time; dials until minIdle are idle.
  void Maintain();
  // Closes the idle connections now and every leased one when it comes back; Acquire fails.
  void Close();
  PoolStats Stats() const;

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };
  Pool(Dialer dial, PoolLimits limits);
  void Return(std::unique_ptr<Conn> conn, bool reusable);
  bool Expired(const Idle& idle, Clock::time_point now) const;
  // Requires mu_: true when maxActive allows another connection.
  bool RoomLocked() const;
  // Requires mu_: the error of a dial not tried because of the back-off, or none when a dial
  // may go ahead (it is then the one trying, when the back-off has run out).
  base::Error BackingOffLocked();
  // Requires mu_ (held by `lock`, released while dialing): counts a new connection and dials
  // it; notes how the dial ended and, on failure, uncounts it.
  base::Result<std::unique_ptr<Conn>> DialLocked(std::unique_lock<std::mutex>& lock);

  const Dialer dial_;
  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::deque<Idle> idle_;  // oldest first; the back is handed out first
  size_t open_ = 0;
  size_t peak_ = 0;
  uint64_t dials_ = 0;
  bool closed_ = false;
  // The back-off: consecutive failed dials, the last one's error, and when the next may start.
  int failures_ = 0;
  base::Error lastDialError_;
  Clock::time_point retryAt_{};
  bool trying_ = false;  // a dial after failures is under way
};

}  // namespace redis
