// The check context handed to every named check, and the registry entry of a check.
//
// A check is a function taking its context: `void TestSomething(check::T& t)`. It passes by
// returning; it fails through t.Fatalf (which ends it at once) or t.Errorf (which lets it go
// on). Each failure or log call becomes one report entry carrying the source file and line of
// the statement that made it.
//
// Thread-safety: a context belongs to the one thread that runs its check; the runner reads it
// only after that thread has ended (or, in verbose mode, entries go straight to the report
// under its lock).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/source_location.h"

namespace check {

class T;
using CheckFunc = std::function<void(T&)>;

// One named check of the registry; the registry's order is the run order.
struct CheckEntry {
  std::string name;
  CheckFunc func;
};

// A format text that remembers where it was written, so that Fatalf("...") records the
// caller's file and line without macros.
struct FormatAt {
  FormatAt(const char* text, base::SourceLocation where = base::SourceLocation::current())
      : text(text), where(where) {}
  FormatAt(std::string_view text, base::SourceLocation where = base::SourceLocation::current())
      : text(text), where(where) {}
  std::string_view text;
  base::SourceLocation where;
};

// Receives a context's entries as they are made (the verbose report prints them at once).
using EntrySink = std::function<void(const std::string& entry)>;

class T {
 public:
  T(std::string name, bool fullPath, bool shortMode, EntrySink sink = nullptr)
      : name_(std::move(name)), fullPath_(fullPath), short_(shortMode), sink_(std::move(sink)) {}
  T(const T&) = delete;
  T& operator=(const T&) = delete;

  const std::string& Name() const { return name_; }
  bool Failed() const { return failed_; }
  // True when the run asked checks to keep short (-test.short).
  bool Short() const { return short_; }

  // Records the formatted message, marks the check failed and ends it at once: no later
  // statement of the check runs.
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt format, const A&... args) {
    Record(format.where, base::Sprintf(format.text, args...));
    FailNow();
  }
  // Records the formatted message and marks the check failed; the check goes on.
  template <class... A>
  void Errorf(FormatAt format, const A&... args) {
    Record(format.where, base::Sprintf(format.text, args...));
    failed_ = true;
  }
  // Records the formatted message; shown when the check fails or in verbose mode.
  template <class... A>
  void Logf(FormatAt format, const A&... args) {
    Record(format.where, base::Sprintf(format.text, args...));
  }
  void Fail() { failed_ = true; }
  // Marks the check failed and ends it at once.
  [[noreturn]] void FailNow();

  // The report entries buffered so far (quiet mode), each ending in a line feed.
  const std::string& Output() const { return output_; }

  // Formats one report entry: four blanks, file, ":", line, ": ", the message with later
  // lines indented by eight blanks, one line feed.
  static std::string FormatEntry(std::string_view file, unsigned line, std::string_view message);

 private:
  void Record(const base::SourceLocation& where, const std::string& message);

  std::string name_;
  bool fullPath_;
  bool short_;
  EntrySink sink_;
  bool failed_ = false;
  std::string output_;
};

// Thrown by FailNow to end a check; only the runner catches it.
struct CheckAbort {};

}  // namespace check
