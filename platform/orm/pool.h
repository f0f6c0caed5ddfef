// orm::Pool: a bounded set of database handles for threads that run statements at the same
// time (a server's workers), each thread using one handle alone while it holds it.
//
// Handles are opened on demand, up to `size`, and kept: a handle whose connection broke is
// reopened by the client library on its next call (db.h), so the pool never replaces one. A
// failed open is not kept either: the slot stays free and the next Acquire tries again.
// Acquire waits at most `wait` for a handle when all are in use, then fails; so a stalled
// database turns into quick errors instead of a growing queue.
//
// Thread-safety: Acquire from any thread; a Lease belongs to the thread that got it and must
// be dropped before the Pool goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/result.h"
#include "platform/orm/db.h"

namespace orm {

class Pool;

// A handle held; given back when the lease goes.
class Lease {
 public:
  Lease(Lease&& other) noexcept : pool_(other.pool_), db_(std::move(other.db_)) { other.pool_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  DB& operator*() const { return *db_; }
  DB* operator->() const { return db_.get(); }

 private:
  friend class Pool;
  Lease(Pool* pool, std::shared_ptr<DB> db) : pool_(pool), db_(std::move(db)) {}
  Pool* pool_;
  std::shared_ptr<DB> db_;
};

class Pool {
 public:
  using Connect = std::function<base::Result<std::shared_ptr<DB>>()>;

  Pool(Connect connect, size_t size, std::chrono::milliseconds wait);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A handle for the caller alone. Errors: every handle stayed in use for `wait` ("no free
  // database connection within 2000ms"), or opening a new one failed (the open's error).
  base::Result<Lease> Acquire();

  // Handles open now, and of those the ones not held.
  size_t Open() const;
  size_t Idle() const;

 private:
  friend class Lease;
  void Return(std::shared_ptr<DB> db);

  const Connect connect_;
  const size_t size_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::shared_ptr<DB>> idle_;  // guarded by mu_
  size_t open_ = 0;                        // handles open or being opened; guarded by mu_
};

}  // namespace orm
