/*
 * Blocks the stop signals, then takes them one by one on a detached thread.
 */
#include "platform/cli/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>
#include <thread>

namespace cli {

void CatchStopSignals(std::function<void(int signal, int before)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  // Comes before the thread starts, which inherits the mask; sigwait needs its signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onSignal = std::move(onSignal)] {
    for (int before = 0;; ++before) {
      int s = 0;
      while (sigwait(&set, &s) != 0) {
      }
      onSignal(s, before);
    }
  }).detach();
}

}  // namespace cli
