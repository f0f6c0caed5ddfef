// The snapshot being served, and whether it may be out of date.
//
// Requests take the current snapshot (Get) and keep their reference for as long as they need
// it; the loader publishes a new one, which replaces the old one whole, so a reader never sees
// half a release. While the database cannot be reached (or a release cannot be loaded) the
// last snapshot goes on being served, marked stale with the reason: answers then carry
// X-Config-Stale and readiness says why.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "modules/config/api/snapshot.h"

namespace configapi {

struct Staleness {
  std::string reason;  // short and fixed, for a response header ("database unreachable")
  std::string detail;  // the error, for readiness and the log
  std::chrono::system_clock::time_point since;
  std::string header;  // the X-Config-Stale value: the reason and since when
};

class SnapshotHolder {
 public:
  // The snapshot served now; null before the first was loaded.
  std::shared_ptr<const Snapshot> Get() const { return snapshot_.load(std::memory_order_acquire); }
  void Publish(std::shared_ptr<const Snapshot> s) { snapshot_.store(std::move(s), std::memory_order_release); }

  // Marks what is served as possibly out of date. A reason that is already set keeps its
  // first time.
  void SetStale(const std::string& reason, const std::string& detail);
  void ClearStale() { stale_.store(nullptr, std::memory_order_release); }
  // Null while fresh.
  std::shared_ptr<const Staleness> Stale() const { return stale_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  std::atomic<std::shared_ptr<const Staleness>> stale_;
};

}  // namespace configapi
