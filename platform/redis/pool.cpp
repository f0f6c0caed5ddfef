/*
 * Lends out connections, reusing idle ones from the back of a queue and dialing when none is
 * usable. Acquire turns an idle or new connection into a Lease, whose end or Drop leads to Return,
 * which requeues or closes it; Maintain trims and refills the same queue. The state is guarded by
 * one mutex, which is released around dials, liveness checks and the closing of connections, so
 * code that takes it again must look at the state afresh.
 */
#include "platform/redis/pool.h"

#include <algorithm>
#include <random>
#include <vector>

#include "platform/base/format.h"

namespace redis {

namespace {

using namespace std::chrono_literals;

// An idle connection back for less than this is handed out again without a check.
constexpr auto kRecheckAfter = 20us;
constexpr Duration kFirstBackoff = 10ms;
constexpr Duration kMaxBackoff = 1s;

// The wait after `failures` failed dials in a row: doubling up to the bound, then drawn
// between half and all of it.
Duration Backoff(int failures) {
  // One failure gives 10 ms, three give 40 ms (so a wait of 20 to 40 ms), and eight would give
  // 1280 ms, cut to 1 s. Stopping at the bound keeps a long run of failures from overflowing.
  Duration d = kFirstBackoff;
  for (int i = 1; i < failures && d < kMaxBackoff; ++i) d *= 2;
  d = std::min(d, kMaxBackoff);
  thread_local std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<Duration::rep> half(0, d.count() / 2);
  return d - Duration(half(rng));
}

}  // namespace

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, bool fresh)
    : pool_(std::move(pool)), conn_(std::move(conn)), fresh_(fresh) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), fresh_(other.fresh_) {}

Lease::~Lease() {
  if (pool_) pool_->Return(std::move(conn_), true);
}

void Lease::Drop() {
  if (pool_) pool_->Return(std::move(conn_), false);
  // An empty pool_ tells the destructor that the connection was already given back; a second
  // Return would lower open_ twice.
  pool_.reset();
}

std::shared_ptr<Pool> Pool::New(Dialer dial, PoolLimits limits) {
  return std::shared_ptr<Pool>(new Pool(std::move(dial), limits));
}

Pool::Pool(Dialer dial, PoolLimits limits) : dial_(std::move(dial)), limits_(limits) {}
Pool::~Pool() = default;

bool Pool::Expired(const Idle& idle, Clock::time_point now) const {
  if (limits_.idleTimeout.count() > 0 && now - idle.since >= limits_.idleTimeout) return true;
  return limits_.maxConnLifetime.count() > 0 && now - idle.conn->Created() >= limits_.maxConnLifetime;
}

bool Pool::RoomLocked() const {
  return limits_.maxActive <= 0 || open_ < static_cast<size_t>(limits_.maxActive);
}

// Returning no error after failures also claims the single attempt by setting trying_. The caller
// must then go on to DialLocked, which clears it; otherwise all later callers that need a new
// connection would be turned away.
base::Error Pool::BackingOffLocked() {
  if (failures_ == 0) return {};
  const auto now = Clock::now();
  if (trying_) {
    return base::Errorf("%w (%d failed connection attempts in a row; another is under way)", lastDialError_, failures_);
  }
  if (now < retryAt_) {
    return base::Errorf("%w (%d failed connection attempts in a row; the next in %v)", lastDialError_, failures_,
                        std::chrono::ceil<std::chrono::milliseconds>(retryAt_ - now));
  }
  trying_ = true;
  return {};
}

base::Result<std::unique_ptr<Conn>> Pool::DialLocked(std::unique_lock<std::mutex>& lock) {
  // Counted before the lock is released, so that with maxActive 1 a second caller sees the slot as
  // taken while this dial is still running.
  ++open_;
  ++dials_;
  peak_ = std::max(peak_, open_);
  lock.unlock();
  auto conn = dial_();
  lock.lock();
  trying_ = false;
  if (conn.ok()) {
    failures_ = 0;
  } else {
    // Dials that began before the first failure each count: three failing together bring this to
    // 3, so the next wait is 20 to 40 ms.
    ++failures_;
    lastDialError_ = conn.error();
    retryAt_ = Clock::now() + Backoff(failures_);
    --open_;
    freed_.notify_one();
  }
  return conn;
}

base::Result<Lease> Pool::Acquire() {
  // waitTimeout 0: no waiting at all.
  const auto deadline = limits_.waitTimeout.count() > 0 ? DeadlineAfter(limits_.waitTimeout) : Clock::now();
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return base::Error::New("connection pool closed");
    while (!idle_.empty()) {
      Idle it = std::move(idle_.back());
      // Taken out of the queue before unlocking, so no other thread can pick it during the check.
      // It still counts in open_ until it is closed.
      idle_.pop_back();
      const auto now = Clock::now();
      const bool expired = Expired(it, now);
      lock.unlock();
      if (!expired && !it.conn->Broken(now - it.since < kRecheckAfter)) {
        return Lease(shared_from_this(), std::move(it.conn), false);
      }
      it.conn.reset();
      lock.lock();
      --open_;
      freed_.notify_one();
    }
    // Close may have run while the lock was released for a check; going round again reports that
    // instead of dialing.
    if (closed_) continue;
    if (RoomLocked()) {
      if (base::Error err = BackingOffLocked()) return err;
      auto conn = DialLocked(lock);
      if (!conn.ok()) return conn.error();
      lock.unlock();
      return Lease(shared_from_this(), std::move(conn).value(), true);
    }
    if (Clock::now() >= deadline) {
      return base::Errorf("no free connection within waitTimeout %v (maxActive %d, all in use)",
                          limits_.waitTimeout, limits_.maxActive);
    }
    // A wake-up promises nothing, since another caller may have taken the connection or the slot
    // first, so the loop starts over with the same deadline.
    freed_.wait_until(lock, deadline);
  }
}

void Pool::Return(std::unique_ptr<Conn> conn, bool reusable) {
  // Declared outside the locked block, so that a rejected connection is destroyed after the lock
  // is released.
  std::unique_ptr<Conn> close;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    const bool young = limits_.maxConnLifetime.count() <= 0 || (conn && now - conn->Created() < limits_.maxConnLifetime);
    if (conn && reusable && young && !closed_ && idle_.size() < static_cast<size_t>(limits_.maxIdle)) {
      idle_.push_back({std::move(conn), now});
    } else {
      --open_;
      close = std::move(conn);
    }
    freed_.notify_one();
  }
}

void Pool::Maintain() {
  std::vector<std::unique_ptr<Conn>> close;
  size_t need = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (Expired(*it, now)) {
        close.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    if (!close.empty()) freed_.notify_all();
    if (idle_.size() < static_cast<size_t>(limits_.minIdle)) need = static_cast<size_t>(limits_.minIdle) - idle_.size();
  }
  close.clear();
  for (size_t i = 0; i < need; ++i) {
    std::unique_lock lock(mu_);
    // The checks are repeated for each dial because the lock was released in between.
    // BackingOffLocked comes last as it may claim the attempt, which must not happen when no dial
    // follows.
    if (closed_ || !RoomLocked() || BackingOffLocked()) return;
    auto conn = DialLocked(lock);
    // Return locks mu_ itself, so holding it here would deadlock.
    lock.unlock();
    if (!conn.ok()) return;
    Return(std::move(conn).value(), true);
  }
}

void Pool::Close() {
  std::deque<Idle> close;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Only idle connections are uncounted here; leased ones stay in open_ until Return sees
    // closed_ and closes them.
    open_ -= idle_.size();
    close.swap(idle_);
    freed_.notify_all();
  }
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{open_, idle_.size(), peak_, dials_};
}

}  // namespace redis
