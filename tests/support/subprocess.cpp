/*
 * Starts a program with fork and execve, its outputs on two pipes, and gathers what arrives
 * without a reader thread: bytes move into result_ while a caller sits in WaitForLines,
 * WaitForOutput or Wait, which share Poll. The constructor launches the program and fixes the
 * deadline; the two partial waits may follow in either order, and Wait drains both pipes and
 * reaps. The remaining helpers give tests temporary folders, program paths, database settings and
 * line splitting.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

Child::Child(const RunSpec& spec) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these four ends out of the started program; the copies dup2 makes at 1 and
  // 2 lack the flag and survive execve.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envStore;
  {
    std::map<std::string, std::optional<std::string>> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Overrides go in after the inherited variables, so they win; a nullopt entry replaces the
    // inherited value and is then skipped below, which removes the variable.
    for (const auto& [k, v] : spec.env) merged[k] = v;
    for (const auto& [k, v] : merged) {
      if (v) envStore.push_back(k + "=" + *v);
    }
  }
  // The pointers aim into program, args and envStore, so those strings must stay unchanged until
  // execve.
  std::vector<char*> argv, envp;
  std::string program = spec.program;
  argv.push_back(program.data());
  std::vector<std::string> args = spec.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Time spent in the partial waits counts too, but only Wait enforces the deadline.
  deadline_ = std::chrono::steady_clock::now() + spec.timeout;
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // A failed chdir shows as status 126, a failed execve as 127. _exit leaves the copied stdio
    // buffers unflushed, so the parent's pending text is not written twice.
    if (!spec.workdir.empty() && chdir(spec.workdir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid_, pid_);  // also here, so that a kill right after the fork finds the group
  // While the parent held a write end, read would not report end of file and Wait could not
  // finish.
  close(outPipe[1]);
  close(errPipe[1]);
  fds_[0] = outPipe[0];
  fds_[1] = errPipe[0];
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

bool Child::Poll(std::chrono::milliseconds wait) {
  // A closed stream stays here as -1, which poll ignores.
  pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  const int n = poll(fds, 2, static_cast<int>(wait.count()));
  // After EINTR revents are still zero, so the loop reads nothing and the caller simply tries
  // again.
  if (n < 0 && errno != EINTR) return false;
  for (int i = 0; i < 2; ++i) {
    // A hang-up still leads to a read: buffered bytes come first, and the stream closes once read
    // gives 0.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    const ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got <= 0) {
      close(fds_[i]);
      fds_[i] = -1;
    } else {
      if (i == 0) lineFeeds_ += static_cast<size_t>(std::count(buf, buf + got, '\n'));
      (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(got));
    }
  }
  return fds_[0] >= 0 || fds_[1] >= 0;
}

// The count runs from the program's start, not from this call: waiting for 1 and then for 3 waits
// for two more.
bool Child::WaitForLines(size_t lines, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (lineFeeds_ < lines) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Poll(std::min(left, std::chrono::milliseconds(100)))) break;
  }
  return lineFeeds_ >= lines;
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, size_t from) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Searching the gathered text again from `from` finds a match split over two reads, such as
  // "rea" and "dy".
  auto found = [&] { return result_.out.size() > from && result_.out.find(text, from) != std::string::npos; };
  while (!found()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Poll(std::min(left, std::chrono::milliseconds(100)))) break;
  }
  return found();
}

RunResult Child::Wait() {
  bool killed = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // killed is set in the round where left reaches zero, so a negative wait, which poll takes as
    // endless, is not passed on.
    if (left.count() <= 0 && !killed) {
      kill(-pid_, SIGKILL);
      killed = true;
    }
    if (!Poll(killed ? std::chrono::milliseconds(1000) : std::min(left, std::chrono::milliseconds(1000)))) break;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  reaped_ = true;
  // A program ended by SIGKILL (9) gives 137.
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result_;
}

RunResult Run(const RunSpec& spec) { return Child(spec).Wait(); }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kwil-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports failure here instead of throwing from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::string TempDir::Mkdir(const std::string& relative) const {
  const std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p);
  return p.string();
}

std::string BinPath(const std::string& name) { return std::string(KWIL_BIN_DIR) + "/" + name; }
std::string TestBinPath(const std::string& name) { return std::string(KWIL_TEST_BIN_DIR) + "/" + name; }

std::optional<std::map<std::string, std::string>> PgTestFields() {
  const char* dsn = std::getenv("KWIL_TEST_PG_DSN");
  if (dsn == nullptr) return std::nullopt;
  std::map<std::string, std::string> fields;
  std::istringstream in(dsn);
  std::string pair;
  // "host=db port=5432" gives two fields. Words without = are skipped, and a repeated key keeps
  // its last value.
  while (in >> pair) {
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) fields[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return fields;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": a final line feed adds no empty line.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace testsupport
