#include "tools/config-cdk/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/base/format.h"

namespace configcdk {
namespace {

std::atomic<int> g_first{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");
int g_wake[2] = {-1, -1};  // the handler writes each signal's number here for the thread

void OnStopSignal(int signal) {
  const int saved = errno;
  int none = 0;
  g_first.compare_exchange_strong(none, signal);
  const unsigned char number = static_cast<unsigned char>(signal);
  (void)!write(g_wake[1], &number, 1);
  errno = saved;
}

}  // namespace

base::Error CatchStopSignals(std::function<void(int)> first, std::function<void(int)> second) {
  if (pipe2(g_wake, O_CLOEXEC) != 0) return base::Errorf("cannot catch stop signals: pipe: %s", std::strerror(errno));
  fcntl(g_wake[1], F_SETFL, O_NONBLOCK);  // a handler never blocks, even on a flood of signals
  std::thread([first = std::move(first), second = std::move(second)] {
    int seen = 0;
    for (;;) {
      unsigned char number;
      const ssize_t n = read(g_wake[0], &number, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      if (++seen == 1) {
        first(number);
      } else if (seen == 2) {
        second(number);
      }
    }
  }).detach();
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  return {};
}

int CaughtStopSignal() { return g_first; }

}  // namespace configcdk
