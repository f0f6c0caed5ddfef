// The check report on standard output: the runner emits events, the report prints them.
//
// Quiet mode prints only failures and the closing "PASS"/"FAIL"; verbose mode also prints
// "=== RUN   NAME" and "--- PASS: NAME (0.00s)" and each entry the moment it is made. Framed
// mode (-test.v=test2json) is verbose mode with the byte 0x16 in front of every line the
// runner frames.
//
// A cut-off (the time-out's Expired) ends the report: once it answers true, nothing more is
// printed.
//
// Thread-safety: every line is written under one lock, so lines never interleave.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace check {

enum class ReportMode { kQuiet, kVerbose, kFramed };

class Report {
 public:
  explicit Report(ReportMode mode, std::FILE* out = stdout) : mode_(mode), out_(out) {}

  // Sets the cut-off, asked before every line; null (the default) never cuts off. Set it
  // before the first check runs.
  void SetCutoff(std::function<bool()> cutoff) { cutoff_ = std::move(cutoff); }

  ReportMode mode() const { return mode_; }
  bool verbose() const { return mode_ != ReportMode::kQuiet; }

  void Run(std::string_view name);
  // An entry made while the check runs (verbose modes print it at once).
  void Entry(std::string_view entry);
  void Pass(std::string_view name, std::chrono::nanoseconds elapsed);
  // `entries` are the entries buffered in quiet mode (empty in verbose mode).
  void Fail(std::string_view name, std::chrono::nanoseconds elapsed, std::string_view entries);
  // The closing "PASS" or "FAIL" line.
  void Final(bool passed);
  // Any other text, written whole under the lock (e.g. "-test.shuffle 42").
  void Text(std::string_view text);

  // "%.2fs" of `elapsed` in seconds: 0.00s, 1.25s.
  static std::string Seconds(std::chrono::nanoseconds elapsed);

 private:
  void Framed(std::string_view line);
  // False once the cut-off has come. Caller holds mu_.
  bool Open() const { return !cutoff_ || !cutoff_(); }

  ReportMode mode_;
  std::FILE* out_;
  std::function<bool()> cutoff_;
  std::mutex mu_;
};

}  // namespace check
