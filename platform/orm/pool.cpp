/*
 * Lends database handles to threads: an idle handle goes out first, a new one is opened while the
 * count is below the limit, and otherwise the caller waits on a condition variable until its
 * deadline. Dropping a lease puts the handle back and wakes one waiter.
 */
#include "platform/orm/pool.h"

#include "platform/base/format.h"

namespace orm {

Lease::~Lease() {
  if (pool_ != nullptr && db_) pool_->Return(std::move(db_));
}

Pool::Pool(Connect connect, size_t size, std::chrono::milliseconds wait)
    : connect_(std::move(connect)), size_(size == 0 ? 1 : size), wait_(wait) {}

base::Result<Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  while (idle_.empty() && open_ >= size_) {
    // A timeout counts only if there is still nothing to take, so a handle returned right at the
    // deadline is used.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= size_) {
      return base::Errorf("no free database connection within %dms", static_cast<int64_t>(wait_.count()));
    }
  }
  if (!idle_.empty()) {
    std::shared_ptr<DB> db = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(db));
  }
  ++open_;  // the slot is taken while the connection opens, outside the lock
  lock.unlock();
  auto db = connect_();
  if (!db.ok()) {
    lock.lock();
    --open_;
    // The slot is free again, so a waiter may try to open its own connection.
    freed_.notify_one();
    return db.error();
  }
  return Lease(this, std::move(*db));
}

void Pool::Return(std::shared_ptr<DB> db) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(db));
  }
  freed_.notify_one();
}

size_t Pool::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t Pool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace orm
