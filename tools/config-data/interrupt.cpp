#include "tools/config-data/interrupt.h"

#include <signal.h>

#include <initializer_list>

namespace configdata {
namespace {

volatile sig_atomic_t g_signal = 0;

void Note(int signal) { g_signal = signal; }

}  // namespace

void CatchInterrupts() {
  struct sigaction action{};
  action.sa_handler = Note;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

int Interrupted() { return g_signal; }

}  // namespace configdata
