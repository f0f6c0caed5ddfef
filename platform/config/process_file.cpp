// The process's configuration file: discovered and parsed once, then shared read-only.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/config/config.h"

namespace conf {
namespace {

std::mutex g_mu;
std::atomic<const base::Result<Value>*> g_loaded{nullptr};
// Every load stays alive for the process: a test reset must not leave earlier readers with a
// dangling reference.
std::vector<std::unique_ptr<const base::Result<Value>>> g_loads;

base::Result<Value> Load() {
  auto d = ProcessDiscovery();
  if (!d.ok()) return d.error();
  auto path = Locate(*d);
  if (!path.ok()) return path.error();
  return LoadFile(*path);
}

}  // namespace

const base::Result<Value>& ProcessFile() {
  if (const auto* p = g_loaded.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(g_mu);
  if (const auto* p = g_loaded.load(std::memory_order_relaxed)) return *p;
  g_loads.push_back(std::make_unique<const base::Result<Value>>(Load()));
  g_loaded.store(g_loads.back().get(), std::memory_order_release);
  return *g_loads.back();
}

void TEST_Reset() {
  std::lock_guard lock(g_mu);
  g_loaded.store(nullptr, std::memory_order_release);
}

}  // namespace conf
