/*
 * Turns stop signals into calls on a replaceable pair of callbacks and keeps the first signal's
 * number for polling. The handler picks a callback by how many signals came before, copies it
 * under g_mu and calls it with the lock released, so a slow callback does not hold up
 * OnStopSignals. While no callback is set, built-in defaults apply.
 */
#include "tools/config-cdk/stop_signals.h"

#include <string.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/base/process.h"
#include "platform/cli/stop_connecting.h"
#include "platform/cli/stop_signals.h"

namespace configcdk {
namespace {

std::atomic<int> g_first{0};
std::mutex g_mu;
std::function<void(int)> g_onFirst, g_onSecond;  // guarded by g_mu

}  // namespace

void CatchStopSignals() {
  cli::CatchStopSignals([](int signal, int before) {
    if (before > 1) return;  // the second signal's call is ending the process already
    std::function<void(int)> call;
    {
      std::lock_guard lock(g_mu);
      call = before == 0 ? g_onFirst : g_onSecond;
    }
    if (before == 0) {
      // Stored before the callback runs, so CaughtStopSignal() is already non-zero when `first` is
      // called.
      g_first.store(signal);
      // A connection attempt ends at once; before the run, nothing can have been stored.
      const std::string words = "config-cdk: stopped by signal " + std::to_string(signal) + " (" + strsignal(signal) +
                                ") while connecting to the database" + (call ? "" : "; nothing was stored") + "\n";
      if (cli::StopConnecting(128 + signal, words)) return;
    }
    if (call) {
      call(signal);
    } else if (before == 0) {
      std::fputs("config-cdk: stopping before the first batch; a second signal stops at once\n", stderr);
    } else {
      // For SIGINT, which is 2, the status is 130.
      base::ExitProcess(128 + signal);
    }
  });
}

void OnStopSignals(std::function<void(int)> first, std::function<void(int)> second) {
  std::lock_guard lock(g_mu);
  g_onFirst = std::move(first);
  g_onSecond = std::move(second);
}

int CaughtStopSignal() { return g_first.load(); }

}  // namespace configcdk
