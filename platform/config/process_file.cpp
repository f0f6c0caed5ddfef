// The process's configuration file: discovered and parsed once, then shared read-only.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/config/config.h"

namespace conf {
namespace {

// One load: the tree (or the error) and the path of the file found ("" when none was).
struct Loaded {
  base::Result<Value> tree;
  std::string path;
};

std::mutex g_mu;
std::atomic<const Loaded*> g_loaded{nullptr};
// Every load stays alive for the process: a test reset must not leave earlier readers with a
// dangling reference.
std::vector<std::unique_ptr<const Loaded>> g_loads;

Loaded Load() {
  auto d = ProcessDiscovery();
  if (!d.ok()) return {d.error(), ""};
  auto path = Locate(*d);
  if (!path.ok()) return {path.error(), ""};
  return {LoadFile(*path), *path};
}

const Loaded& Current() {
  if (const auto* p = g_loaded.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(g_mu);
  if (const auto* p = g_loaded.load(std::memory_order_relaxed)) return *p;
  g_loads.push_back(std::make_unique<const Loaded>(Load()));
  g_loaded.store(g_loads.back().get(), std::memory_order_release);
  return *g_loads.back();
}

}  // namespace

const base::Result<Value>& ProcessFile() { return Current().tree; }

const std::string& ProcessFilePath() { return Current().path; }

void TEST_Reset() {
  std::lock_guard lock(g_mu);
  g_loaded.store(nullptr, std::memory_order_release);
}

}  // namespace conf
