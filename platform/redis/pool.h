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

  // A connection, or the dial's error, or "no free connection within waitTimeout ...".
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
  // Requires mu_: reserves a slot for a new connection when the limit allows.
  bool ReserveLocked();

  const Dialer dial_;
  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::deque<Idle> idle_;  // oldest first; the back is handed out first
  size_t open_ = 0;
  size_t peak_ = 0;
  uint64_t dials_ = 0;
  bool closed_ = false;
};

}  // namespace redis
