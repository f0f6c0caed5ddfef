/*
 * Records the first stop signal in two atomics and cancels the registered database handles; a
 * later signal exits the process. Other threads learn of the stop by polling the number or the
 * flag. The mutex guards just the handle list.
 */
#include "tools/config-data/interrupt.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/process.h"
#include "platform/cli/stop_signals.h"

namespace configdata {
namespace {

std::atomic<int> g_signal{0};
std::atomic<bool> g_flag{false};
std::mutex g_mu;
std::vector<std::shared_ptr<orm::DB>>& Handles() {
  // Never deleted, so the signal callback can still walk it while static objects are destroyed at
  // exit.
  static auto* handles = new std::vector<std::shared_ptr<orm::DB>>();
  return *handles;
}

}  // namespace

void CatchInterrupts() {
  cli::CatchStopSignals([](int s, int before) {
    if (before > 0) {
      base::ExitProcess(1, std::string("config-data: stopped by signal ") + std::to_string(s) + " (" + strsignal(s) +
                               ") again; nothing of an import under way was stored");
    }
    // The number goes before the flag: whoever sees the flag set gets a real error from StopError.
    g_signal.store(s);
    g_flag.store(true);
    std::lock_guard lock(g_mu);
    for (const auto& db : Handles()) db->Cancel();
  });
}

int Interrupted() { return g_signal.load(); }

base::Error StopError() {
  const int s = Interrupted();
  if (s == 0) return {};
  return base::Errorf("stopped by signal %d (%s)", s, strsignal(s));
}

const std::atomic<bool>* InterruptFlag() { return &g_flag; }

Stop InterruptStop() { return Stop(&g_flag, StopError); }

void CancelOnInterrupt(std::shared_ptr<orm::DB> db) {
  std::lock_guard lock(g_mu);
  Handles().push_back(std::move(db));
}

}  // namespace configdata
