#include "platform/log/log.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/base/cmdline.h"
#include "platform/base/format.h"
#include "platform/base/process.h"
#include "platform/base/utf8.h"

namespace logging {

namespace {

bool FalseWord(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return l == "0" || l == "f" || l == "false" || l == "no" || l == "off";
}

bool g_debug = true;

// Standard output is shared by the check report; one lock keeps lines whole.
std::mutex& StdoutMutex() {
  static std::mutex m;
  return m;
}

// SetStdoutGuard's pair; read and called under StdoutMutex.
std::function<void()> g_beforeStdout;
std::function<void()> g_afterStdout;

void WriteStdout(std::string_view text) {
  std::lock_guard lock(StdoutMutex());
  if (g_beforeStdout) g_beforeStdout();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (g_afterStdout) g_afterStdout();
}

// The queue's bound, and how long the exit drain waits on a reader that takes nothing.
constexpr size_t kMaxQueuedBytes = 4u << 20;
constexpr std::chrono::milliseconds kExitStall{5000};

// The shortest text that reads back as `v`.
template <class F>
std::string ShortestText(F v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

}  // namespace

std::string Value::RuneText(char32_t rune) {
  std::string out;
  base::AppendRune(out, rune);
  return out;
}

std::string Value::FloatText(float v) {
  if (std::isnan(v) || std::isinf(v)) return base::FormatNumber(v);
  return ShortestText(v);
}
std::string Value::FloatText(double v) { return base::FormatNumber(v); }
std::string Value::FloatText(long double v) {
  if (std::isnan(v) || std::isinf(v)) return base::FormatNumber(static_cast<double>(v));
  return ShortestText(v);
}

bool DebugSwitchFrom(const std::string* env, const std::string* option) {
  if (option && !option->empty()) return !FalseWord(*option);
  if (env && !env->empty()) return !FalseWord(*env);
  return true;
}

void InitPlatform() {
  const char* env = std::getenv("KWIL_LOG_DEBUG");
  std::string envText = env ? env : "";
  std::optional<std::string> opt = base::CommandLineOption("kwil.log.debug");
  g_debug = DebugSwitchFrom(env ? &envText : nullptr, opt ? &*opt : nullptr);
}

bool DebugSwitch() { return g_debug; }

bool ColorAllowed() {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  if (term && std::string_view(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

std::string_view LevelTag(Level level) {
  static constexpr std::string_view kTags[] = {"DEBU", "INFO", "NOTI", "WARN", "ERRO", "CRIT", "PANI", "FATA"};
  return kTags[static_cast<int>(level)];
}

int LevelColor(Level level) {
  static constexpr int kColors[] = {33, 32, 36, 35, 31, 91, 91, 91};
  return kColors[static_cast<int>(level)];
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  return buf;
}

std::string FormatLine(const Entry& e) {
  std::string out = FormatTime(e.time);
  out += ' ';
  if (e.color) out += "\x1b[" + std::to_string(LevelColor(e.level)) + "m";
  out += '[';
  out += LevelTag(e.level);
  out += ']';
  if (e.color) out += "\x1b[0m";
  if (!e.callerPath.empty()) {
    out += ' ';
    out += e.callerPath;
    out += ':';
    out += std::to_string(e.callerLine);
    out += ':';
  }
  bool afterFeed = false;
  for (const std::string& v : e.values) {
    if (v.empty()) continue;
    if (afterFeed) {
      out.append(v, v[0] == '\n' ? 1 : 0);
    } else {
      out += ' ';
      out += v;
    }
    afterFeed = v.back() == '\n';
  }
  if (e.level >= Level::kError && !e.stack.empty()) {
    out += "\nStack:\n";
    out += e.stack;
  }
  if (out.back() != '\n') out += '\n';
  return out;
}

struct Logger::State {
  mutable std::mutex mu;
  uint32_t flags = kDefaultFlags;
  bool debug = true;
  bool color = false;
  std::function<void(std::string_view)> writer;

  // The asynchronous queue: formatted lines appended to one buffer, which the worker swaps
  // out and writes in one go (no allocation per line crosses threads).
  std::mutex qmu;
  std::condition_variable qcv;
  std::condition_variable drained;
  std::condition_variable room;  // the buffer fell below kMaxQueuedBytes
  std::string pending;
  bool writing = false;
  bool waiting = false;  // the worker sleeps on an empty buffer
  bool workerStarted = false;
  bool workerFailed = false;  // no thread could be started: every line is written at once
  uint64_t written = 0;       // batches written, to tell a slow reader from a stalled one

  void Write(std::string_view line) {
    std::function<void(std::string_view)> w;
    {
      std::lock_guard lock(mu);
      w = writer;
    }
    if (w) {
      w(line);
    } else {
      WriteStdout(line);
    }
  }

  void Work() {
    std::string batch;
    std::unique_lock lock(qmu);
    for (;;) {
      waiting = true;
      qcv.wait(lock, [&] { return !pending.empty(); });
      waiting = false;
      batch.clear();
      batch.swap(pending);
      writing = true;
      room.notify_all();
      lock.unlock();
      Write(batch);
      lock.lock();
      writing = false;
      ++written;
      if (pending.empty()) {
        drained.notify_all();
        // Let a burst gather before the next write: one wake-up per batch, not per line.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        lock.lock();
      }
    }
  }

  // Queues `line` for the worker; false when there is no worker (the caller writes it).
  bool Enqueue(const std::string& line, const std::shared_ptr<State>& self) {
    std::unique_lock lock(qmu);
    if (workerFailed) return false;
    if (!workerStarted) {
      try {
        std::thread([self] { self->Work(); }).detach();
      } catch (const std::system_error&) {
        workerFailed = true;  // no thread left in this process: stay synchronous
        return false;
      }
      workerStarted = true;
      std::weak_ptr<State> weak = self;
      base::AddExitHook([weak] {
        if (auto s = weak.lock()) s->DrainQueue(kExitStall);
      });
    }
    // Standard output is not keeping up (a blocked pipe): wait for room rather than grow.
    room.wait(lock, [&] { return pending.size() < kMaxQueuedBytes; });
    pending += line;
    if (waiting) qcv.notify_one();
    return true;
  }

  // Waits until the queue is written; with `stall`, gives up once nothing has been written
  // for that long (standard output blocked for good).
  void DrainQueue(std::optional<std::chrono::milliseconds> stall = std::nullopt) {
    std::unique_lock lock(qmu);
    auto done = [&] { return pending.empty() && !writing; };
    if (!stall) {
      drained.wait(lock, done);
      return;
    }
    uint64_t seen = written;
    while (!done()) {
      if (!drained.wait_for(lock, *stall, done) && written == seen) return;
      seen = written;
    }
  }
};

Logger::Logger() : s_(std::make_shared<State>()) {
  s_->debug = DebugSwitch();
  s_->color = ColorAllowed();
}

// The state stays alive while its worker runs; a logger is normally never destroyed.
Logger::~Logger() { Drain(); }

void Logger::SetFlags(uint32_t flags) {
  std::lock_guard lock(s_->mu);
  s_->flags = flags;
}

uint32_t Logger::Flags() const {
  std::lock_guard lock(s_->mu);
  return s_->flags;
}

void Logger::SetDebug(bool on) {
  std::lock_guard lock(s_->mu);
  s_->debug = on;
}

void Logger::SetColor(bool on) {
  std::lock_guard lock(s_->mu);
  s_->color = on;
}

void Logger::SetWriter(std::function<void(std::string_view)> writer) {
  std::lock_guard lock(s_->mu);
  s_->writer = std::move(writer);
}

void Logger::Log(Level level, std::initializer_list<Value> values, Loc loc) {
  Entry e;
  uint32_t flags;
  {
    std::lock_guard lock(s_->mu);
    if (level == Level::kDebug && !s_->debug) return;
    flags = s_->flags;
    e.color = s_->color;
  }
  e.time = std::chrono::system_clock::now();
  e.level = level;
  if (flags & kFlagShortFile) {
    std::string_view p = loc.file_name();
    const size_t slash = p.rfind('/');
    e.callerPath = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
    e.callerLine = static_cast<int>(loc.line());
  } else if (flags & kFlagLongFile) {
    e.callerPath = loc.file_name();
    e.callerLine = static_cast<int>(loc.line());
  }
  e.values.reserve(values.size());
  for (const Value& v : values) e.values.push_back(v.text());
  if (level >= Level::kError) e.stack = StackText();
  std::string line = FormatLine(e);
  if ((flags & kFlagAsync) && s_->Enqueue(line, s_)) return;
  s_->Write(line);
}

void Logger::Drain() { s_->DrainQueue(); }

void SetStdoutGuard(std::function<void()> before, std::function<void()> after) {
  std::lock_guard lock(StdoutMutex());
  g_beforeStdout = std::move(before);
  g_afterStdout = std::move(after);
}

void WriteWarning(std::string_view text) {
  Entry e;
  e.time = std::chrono::system_clock::now();
  e.level = Level::kWarning;
  e.color = ColorAllowed();
  e.values.emplace_back(text);
  WriteStdout(FormatLine(e));
}

}  // namespace logging
