// cache: a key-value cache of text values with per-entry expiry, over a replaceable storage.
//
// A new Cache stores in memory (no size limit); its expired entries are swept once a second on
// the framework's shared timer (and never returned in between). SetAdapter replaces the
// storage, e.g. by a Redis-backed one (redis/cache_adapter.h); the memory sweep then stops
// having work. A ttl of zero (or less) means "never expires"; a ttl too long for the clock
// (beyond some 292 years, up to the largest duration) saturates to "as late as the clock
// goes", which is never in practice.
//
// Thread-safety: Cache and MemoryAdapter are safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace cache {

using Duration = std::chrono::milliseconds;

// A storage. Implementations are safe for concurrent use.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual base::Error Set(const std::string& key, const std::string& value, Duration ttl) = 0;
  // The value, or nullopt when missing or expired.
  virtual base::Result<std::optional<std::string>> Get(const std::string& key) = 0;
  virtual base::Result<bool> Contains(const std::string& key) = 0;
  virtual base::Error Remove(const std::string& key) = 0;
  // Removes every entry of this storage (and only of this storage).
  virtual base::Error Clear() = 0;
  virtual base::Result<size_t> Size() = 0;
};

// In-memory storage with per-entry expiry.
class MemoryAdapter : public Adapter {
 public:
  using Clock = std::chrono::steady_clock;
  base::Error Set(const std::string& key, const std::string& value, Duration ttl) override;
  base::Result<std::optional<std::string>> Get(const std::string& key) override;
  base::Result<bool> Contains(const std::string& key) override;
  base::Error Remove(const std::string& key) override;
  base::Error Clear() override;
  base::Result<size_t> Size() override;  // entries held, expired ones not yet swept included
  // Drops entries expired at `now`; returns how many.
  size_t SweepExpired(Clock::time_point now = Clock::now());

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = MakeImpl();
  static std::shared_ptr<Impl> MakeImpl();
};

class Cache {
 public:
  // In-memory storage, swept once a second on the shared timer.
  Cache();

  void SetAdapter(std::shared_ptr<Adapter> adapter);
  std::shared_ptr<Adapter> GetAdapter() const;
  bool InMemory() const;

  base::Error Set(const std::string& key, const std::string& value, Duration ttl = Duration{0}) {
    return GetAdapter()->Set(key, value, ttl);
  }
  base::Result<std::optional<std::string>> Get(const std::string& key) { return GetAdapter()->Get(key); }
  base::Result<bool> Contains(const std::string& key) { return GetAdapter()->Contains(key); }
  base::Error Remove(const std::string& key) { return GetAdapter()->Remove(key); }
  base::Error Clear() { return GetAdapter()->Clear(); }
  base::Result<size_t> Size() { return GetAdapter()->Size(); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<MemoryAdapter> memory_;
};

}  // namespace cache
