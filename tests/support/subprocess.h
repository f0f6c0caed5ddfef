// Runs a program and captures what it prints, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunSpec {
  std::string program;
  std::vector<std::string> args;
  // Variables to set (a value of nullopt removes the variable); the rest is inherited.
  std::map<std::string, std::optional<std::string>> env;
  std::string workdir;  // empty: the current one
  std::chrono::seconds timeout{120};
};

RunResult Run(const RunSpec& spec);

// A program running in the background (in a process group of its own), for tests that act
// while it runs. Its standard output and error are collected as they come.
class Child {
 public:
  explicit Child(const RunSpec& spec);
  // Kills the process group if the program still runs, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Collects output until standard output holds `lines` line feeds, the program closes its
  // outputs, or `timeout` passes; true in the first case.
  bool WaitForLines(size_t lines, std::chrono::milliseconds timeout);
  // Collects output until standard output holds `text` (after its first `from` bytes), the
  // program closes its outputs, or `timeout` passes; true in the first case.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0);
  // The output collected so far (status not yet set).
  const RunResult& SoFar() const { return result_; }
  // Collects the rest of the output (killing the program at the spec's timeout) and returns
  // everything with the exit status.
  RunResult Wait();
  pid_t pid() const { return pid_; }

 private:
  // Reads what is ready within `wait`; false once both outputs are closed.
  bool Poll(std::chrono::milliseconds wait);
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  size_t lineFeeds_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  RunResult result_;
  bool reaped_ = false;
};

// A fresh temporary folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to `relative` (creating folders) and returns the full path.
  std::string Write(const std::string& relative, const std::string& content) const;
  std::string Mkdir(const std::string& relative) const;

 private:
  std::string path_;
};

// The path of a built program: bin/NAME or tests/NAME under the build folder.
std::string BinPath(const std::string& name);
std::string TestBinPath(const std::string& name);

// The key=value pairs of KWIL_TEST_PG_DSN (host, port, user, password, dbname, ...), or
// nothing when scripts/test's PostgreSQL is not running.
std::optional<std::map<std::string, std::string>> PgTestFields();

// Splits text into lines (without their line feeds).
std::vector<std::string> Lines(const std::string& text);

}  // namespace testsupport
