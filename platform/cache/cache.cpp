/*
 * Stores entries in a mutex-guarded hash map and lets a cache forward its calls to that map or to
 * a substitute. Lookups treat an expired entry as absent but leave it in place; the sweep, a
 * removal, a clear or an overwrite gets rid of it. The cache's own lock covers only the choice of
 * adapter, so a slow storage call does not hold up a switch.
 */
#include "platform/cache/cache.h"

#include <unordered_map>

#include "platform/timer/timer.h"

namespace cache {

struct MemoryAdapter::Impl {
  struct Item {
    std::string value;
    std::optional<Clock::time_point> expires;
  };
  std::mutex mu;
  std::unordered_map<std::string, Item> items;

  // An entry is already expired at the very instant of its deadline.
  static bool Expired(const Item& it, Clock::time_point now) { return it.expires && *it.expires <= now; }
};

std::shared_ptr<MemoryAdapter::Impl> MemoryAdapter::MakeImpl() { return std::make_shared<Impl>(); }

base::Error MemoryAdapter::Set(const std::string& key, const std::string& value, Duration ttl) {
  Impl::Item item{value, std::nullopt};
  if (ttl.count() > 0) {
    // now + ttl saturates: a ttl beyond the clock's range (some 292 years) means "never".
    const Clock::time_point now = Clock::now();
    // Comparing ttl with the room left avoids computing a sum that would overflow. The cast rounds
    // down to whole milliseconds, so any smaller ttl fits.
    const auto room = std::chrono::duration_cast<Duration>(Clock::time_point::max() - now);
    item.expires = ttl >= room ? Clock::time_point::max() : now + ttl;
  }
  std::lock_guard lock(impl_->mu);
  // Replaces the deadline along with the value: setting an expiring key again with a ttl of zero
  // makes it permanent.
  impl_->items[key] = std::move(item);
  return {};
}

base::Result<std::optional<std::string>> MemoryAdapter::Get(const std::string& key) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->items.find(key);
  if (it == impl_->items.end() || Impl::Expired(it->second, Clock::now())) return std::optional<std::string>();
  return std::optional<std::string>(it->second.value);
}

base::Result<bool> MemoryAdapter::Contains(const std::string& key) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->items.find(key);
  return it != impl_->items.end() && !Impl::Expired(it->second, Clock::now());
}

base::Error MemoryAdapter::Remove(const std::string& key) {
  std::lock_guard lock(impl_->mu);
  impl_->items.erase(key);
  return {};
}

base::Error MemoryAdapter::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->items.clear();
  return {};
}

base::Result<size_t> MemoryAdapter::Size() {
  std::lock_guard lock(impl_->mu);
  return impl_->items.size();
}

size_t MemoryAdapter::SweepExpired(Clock::time_point now) {
  std::lock_guard lock(impl_->mu);
  return std::erase_if(impl_->items, [&](const auto& kv) { return Impl::Expired(kv.second, now); });
}

Cache::Cache() : memory_(std::make_shared<MemoryAdapter>()) {
  adapter_ = memory_;
  // The timer's callback holds a weak reference, so it does not keep the storage alive; once the
  // last owner is gone, a tick does nothing.
  std::weak_ptr<MemoryAdapter> weak = memory_;
  timer::Shared().AddEvery(std::chrono::seconds(1), [weak] {
    if (auto m = weak.lock()) m->SweepExpired();
  });
}

void Cache::SetAdapter(std::shared_ptr<Adapter> adapter) {
  std::lock_guard lock(mu_);
  // Null switches back to the original memory storage, which still holds its unexpired entries.
  adapter_ = adapter ? std::move(adapter) : memory_;
}

std::shared_ptr<Adapter> Cache::GetAdapter() const {
  std::lock_guard lock(mu_);
  // The returned copy keeps the adapter alive during a call even if another thread replaces it.
  return adapter_;
}

bool Cache::InMemory() const {
  std::lock_guard lock(mu_);
  return adapter_ == memory_;
}

}  // namespace cache
