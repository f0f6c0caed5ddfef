#include "platform/check/alarm.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/base/duration.h"
#include "platform/base/process.h"
#include "platform/check/threads.h"

namespace check {

namespace {

// Stack capture: the alarm signals one thread at a time; that thread's handler records its
// own return addresses here and says it is done.
constexpr int kMaxFrames = 48;
struct StackSlot {
  std::atomic<int> done{0};
  void* frames[kMaxFrames];
  int depth = 0;
};
StackSlot g_slot;

void OnStackSignal(int) {
  const int saved = errno;
  g_slot.depth = backtrace(g_slot.frames, kMaxFrames);
  g_slot.done.store(1, std::memory_order_release);
  errno = saved;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string StateName(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "waiting on I/O";
    case 'T': return "stopped";
    case 't': return "stopped by tracer";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return std::string(1, state);
  }
}

// Formats frames[skip..depth) (the first ones are the dump's own machinery).
std::string FormatFrames(void* const* frames, int depth, int skip) {
  std::string out;
  char** symbols = backtrace_symbols(frames, depth);
  for (int i = std::min(skip, depth); i < depth; ++i) {
    out += "    ";
    out += symbols != nullptr ? symbols[i] : base::Sprintf("%x", reinterpret_cast<uintptr_t>(frames[i]));
    out += '\n';
  }
  std::free(symbols);
  return out;
}

// The stack of thread `id`, or "" when it does not answer in time.
std::string StackOf(pid_t id, int signal) {
  g_slot.done.store(0, std::memory_order_relaxed);
  if (syscall(SYS_tgkill, getpid(), id, signal) != 0) return {};
  for (int waited = 0; waited < 200; ++waited) {
    if (g_slot.done.load(std::memory_order_acquire) != 0) return FormatFrames(g_slot.frames, g_slot.depth, 2);  // handler, signal return
    usleep(1000);
  }
  return {};
}

}  // namespace

std::string TimeoutMessage(base::Duration timeout, const std::vector<Runner::RunningCheck>& running,
                           std::chrono::steady_clock::time_point now) {
  std::string out = base::Sprintf("test timed out after %v", timeout);
  if (running.empty()) return out;
  out += "\nrunning tests:";
  for (const Runner::RunningCheck& r : running) {
    const auto elapsed = std::chrono::round<std::chrono::seconds>(now - r.started);
    out += base::Sprintf("\n\t%s (%v)", r.name, elapsed);
  }
  return out;
}

std::string ThreadDump() {
  // backtrace() loads its unwinder on first use; do that here, not in a signal handler.
  void* warm[2];
  backtrace(warm, 2);
  const int signal = SIGRTMIN + 2;
  struct sigaction action {};
  action.sa_handler = OnStackSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  const bool canSignal = sigaction(signal, &action, nullptr) == 0;
  bool answering = canSignal;  // after one thread fails to answer, a late answer could mix stacks

  const std::vector<pid_t> ids = ThreadIds();

  const pid_t self = gettid();
  std::string out = "threads:\n";
  for (pid_t id : ids) {
    const std::string dir = base::Sprintf("/proc/self/task/%d/", id);
    std::string comm = ReadSmallFile(dir + "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::string stat = ReadSmallFile(dir + "stat");
    const size_t paren = stat.rfind(')');
    const char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
    out += base::Sprintf("thread %d %q (%s)%s\n", id, comm, StateName(state), id == self ? " [alarm]" : "");
    std::string stack;
    if (id == self) {
      void* frames[kMaxFrames];
      stack = FormatFrames(frames, backtrace(frames, kMaxFrames), 1);  // ThreadDump itself
    } else if (answering) {
      stack = StackOf(id, signal);
      if (stack.empty()) answering = false;
    }
    out += stack.empty() ? "    (stack unavailable)\n" : stack;
  }
  return out;
}

struct Alarm::State {
  base::Duration timeout;
  std::chrono::steady_clock::time_point deadline;
  RunningFunc running;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread thread;

  bool Expired() const {
    std::lock_guard lock(mu);
    return !stopped && std::chrono::steady_clock::now() >= deadline;
  }

  [[noreturn]] void Fire() {
    base::ReserveExit();  // nothing else ends the process while the message is composed
    const std::string report =
        TimeoutMessage(timeout, running(), std::chrono::steady_clock::now()) + "\n\n" + ThreadDump();
    base::ExitProcess(2, report);
  }

  void Wait() {
    pthread_setname_np(pthread_self(), "check alarm");
    {
      std::unique_lock lock(mu);
      if (cv.wait_until(lock, deadline, [this] { return stopped; })) return;
    }
    Fire();
  }
};

namespace {

// now + timeout, or the latest time point when that does not fit.
std::chrono::steady_clock::time_point SaturatedDeadline(base::Duration timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  if (timeout >= std::chrono::duration_cast<base::Duration>(room)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

Alarm::Alarm(base::Duration timeout, RunningFunc running) : s_(std::make_shared<State>()) {
  s_->timeout = timeout;
  s_->deadline = SaturatedDeadline(timeout);
  s_->running = std::move(running);
  // An exit on any thread after the deadline (a fatal error inside a check, the end of the
  // run) becomes the time-out.
  base::SetExitGuard([s = s_] {
    if (s->Expired()) s->Fire();
  });
  s_->thread = std::thread([s = s_] { s->Wait(); });
}

Alarm::~Alarm() { Stop(); }

bool Alarm::Expired() const { return s_->Expired(); }

void Alarm::Stop() {
  bool late = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return;
    late = std::chrono::steady_clock::now() >= s_->deadline;
    s_->stopped = !late;
  }
  if (late) s_->Fire();  // the time-out wins (or is already firing on the alarm's thread)
  s_->cv.notify_all();
  s_->thread.join();
  base::SetExitGuard(nullptr);
}

}  // namespace check
