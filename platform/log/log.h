// The framework's logger: one line per call on standard output, synchronous or through one
// print worker, with an optional caller source path and, on error lines, the call stack.
//
// Line layout (parts separated by single spaces, ended by a line feed):
//   2025-01-02T15:04:05.000+08:00 [DEBU] /full/path.cpp:12: value value
//   then, for error and above: "\nStack:\n" and one entry per frame:
//   "1.  function\n    /path.cpp:12\n" (one space after the full stop from frame 10 on).
// The time stamp is in the process's local zone (Z for UTC). The level tag is coloured unless
// NO_COLOR is set, TERM is "dumb" or standard output is not a terminal.
//
// Asynchronous printing (flag 1): lines go to one worker thread through a queue of at most
// 4 MiB (besides the batch being written). While the queue is full (standard output is not keeping up, say a blocked pipe) a
// logging call waits until the worker has written enough: no line is dropped, and callers
// never run more than that far ahead of standard output. When no thread can be started for
// the worker, lines are written synchronously instead.
//
// Thread-safety: every member may be called from any thread. Asynchronous lines keep their
// order (one worker). Drain() returns once every line queued before the call is written. An
// exit hook drains the queue before the process ends (base::ExitProcess), so no line is lost;
// only when standard output takes nothing for 5 seconds does the exit go on without the rest.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/source_location.h"

namespace logging {

enum class Level { kDebug, kInfo, kNotice, kWarning, kError, kCritical, kPanic, kFatal };

// The flags bit set.
enum Flag : uint32_t {
  kFlagAsync = 1,      // print through the worker
  kFlagLongFile = 2,   // the caller's full source path and line
  kFlagShortFile = 4,  // the caller's file name and line (wins over kFlagLongFile)
  kFlagDate = 8,
  kFlagTime = 16,
  kFlagTimeMs = 32,
  kFlagFunc = 64,      // the caller's function name
};
inline constexpr uint32_t kDefaultFlags = kFlagDate | kFlagTimeMs;  // 40

// The logging platform's debug switch: KWIL_LOG_DEBUG, overridden by --kwil.log.debug; on by
// default; "0", "f", "false", "no", "off" (any case) turn it off. Read by InitPlatform().
bool DebugSwitch();
void InitPlatform();
// The switch as those two texts give it (nullopt: not set; an empty text counts as not set).
bool DebugSwitchFrom(const std::string* env, const std::string* option);

// True when the colour rule allows colour on standard output.
bool ColorAllowed();

// "DEBU", "INFO", ... ; and the terminal colour number of the level.
std::string_view LevelTag(Level level);
int LevelColor(Level level);

// One message value as text, as a reader expects it: texts as they are, booleans
// "true"/"false", characters as themselves ('a' prints a; char32_t and the other character
// types in UTF-8), integers in decimal, floating-point numbers in their shortest exact form
// (1.5, 0.1, 1e+21).
class Value {
 public:
  Value(const char* v) : text_(v ? v : "") {}
  Value(std::string_view v) : text_(v) {}
  Value(const std::string& v) : text_(v) {}
  Value(bool v) : text_(v ? "true" : "false") {}
  Value(char v) : text_(1, v) {}
  Value(char8_t v) : text_(RuneText(v)) {}
  Value(char16_t v) : text_(RuneText(v)) {}
  Value(char32_t v) : text_(RuneText(v)) {}
  Value(wchar_t v) : text_(RuneText(static_cast<char32_t>(v))) {}
  template <std::integral I>
    requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char> && !std::is_same_v<I, char8_t> &&
             !std::is_same_v<I, char16_t> && !std::is_same_v<I, char32_t> && !std::is_same_v<I, wchar_t>)
  Value(I v) : text_(std::to_string(v)) {}
  template <std::floating_point F>
  Value(F v) : text_(FloatText(v)) {}
  const std::string& text() const { return text_; }

 private:
  static std::string RuneText(char32_t rune);
  static std::string FloatText(float v);
  static std::string FloatText(double v);
  static std::string FloatText(long double v);

  std::string text_;
};

// Everything one line is made of.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  bool color = false;
  std::string callerPath;  // empty: no source part
  int callerLine = 0;
  std::vector<std::string> values;
  std::string stack;  // formatted frames (StackText), printed on error lines and above
};

// The time stamp: 2006-01-02T15:04:05.000+08:00 (Z for UTC), local zone.
std::string FormatTime(std::chrono::system_clock::time_point t);
// The whole line, line feed included.
std::string FormatLine(const Entry& e);
// The call stack of the caller, without hidden frames (StackFrameHidden), skipping `skip`
// innermost frames; numbered as described above.
std::string StackText(int skip = 0);
// Whether a frame whose source file is `file` is left out of stacks: frames without an
// absolute path, of the platform layers (the file lies under `sourceRoot`/platform/), and of
// the compiler's and installed libraries' folders (/usr/include/, /usr/lib/, ...). Only the
// path below the project's source root decides, so the folders the project sits in do not.
bool StackFrameHidden(std::string_view file, std::string_view sourceRoot);

class Logger {
 public:
  // Standard output, flags 40, debug per the platform switch, colour per the colour rule.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetFlags(uint32_t flags);
  uint32_t Flags() const;
  void SetDebug(bool on);
  void SetColor(bool on);
  // Replaces the destination (tests, benchmarks); null restores standard output.
  void SetWriter(std::function<void(std::string_view)> writer);

  using Loc = base::SourceLocation;
  void Debug(std::initializer_list<Value> v, Loc l = Loc::current()) { Log(Level::kDebug, v, l); }
  void Info(std::initializer_list<Value> v, Loc l = Loc::current()) { Log(Level::kInfo, v, l); }
  void Notice(std::initializer_list<Value> v, Loc l = Loc::current()) { Log(Level::kNotice, v, l); }
  void Warning(std::initializer_list<Value> v, Loc l = Loc::current()) { Log(Level::kWarning, v, l); }
  void Error(std::initializer_list<Value> v, Loc l = Loc::current()) { Log(Level::kError, v, l); }
  void Critical(std::initializer_list<Value> v, Loc l = Loc::current()) { Log(Level::kCritical, v, l); }

  void Log(Level level, std::initializer_list<Value> values, Loc loc);

  // Waits until every line queued so far is written.
  void Drain();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Calls `before` and `after` around every write of a line to standard output (by the loggers
// without a writer of their own, and by WriteWarning), under the lock that keeps lines whole:
// a tool that draws on the terminal (a progress bar) clears its drawing before and redraws it
// after. They must not log. Null functions remove them.
void SetStdoutGuard(std::function<void()> before, std::function<void()> after);

// A warning-level line from any thread on standard output with the colour rule, through no
// logger's settings (the SQL log uses it): time stamp, [WARN], the text.
void WriteWarning(std::string_view text);

}  // namespace logging
