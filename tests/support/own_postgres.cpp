/*
 * Runs a private PostgreSQL server as a child process and controls it with signals. Create()
 * prepares the data folder with initdb; ListenEverywhere() and EnableTLS() change what the next
 * Start() passes to the server; Start() then tries real logins until one succeeds. The member
 * postmaster_ ties the methods together: it holds the process id while there is a child to signal
 * or reap, and -1 otherwise. Spawn() launches initdb, openssl and the server alike, and /proc
 * tells which processes belong to the server and when they are gone.
 */
#include "tests/support/own_postgres.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <pqxx/pqxx>
#include <sstream>
#include <thread>

#include "platform/base/format.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";

struct Identity {
  bool drop = false;  // running as root: become the server's own user
  uid_t uid = 0;
  gid_t gid = 0;
};

// PostgreSQL's programs refuse to run as root, so root switches to the "postgres" user. Any other
// caller, or a machine without that user, keeps its own identity.
Identity ServerIdentity() {
  Identity id;
  if (geteuid() != 0) return id;
  if (const passwd* pw = getpwnam("postgres")) {
    id.drop = true;
    id.uid = pw->pw_uid;
    id.gid = pw->pw_gid;
  }
  return id;
}

// Starts `argv` with its output appended to `log`, as the server's user, dying with the
// calling thread (so that a test that crashes or times out leaves no server behind).
pid_t Spawn(const std::vector<std::string>& args, const std::string& log, const Identity& id) {
  std::vector<char*> argv;
  std::vector<std::string> store = args;
  // The pointers refer to the strings in store, which must not change from here to execv(). The
  // list is built before fork(), because a child of a process with several threads should not
  // allocate memory.
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Opened before the identity changes, so the caller's rights apply; the descriptor stays usable
  // afterwards.
  const int out = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  const int in = open("/dev/null", O_RDONLY);
  // The child leaves with _exit() so that it does not run the parent's exit handlers or flush its
  // buffers. Status 126 means the preparation failed, 127 that the program could not be started.
  if (out < 0 || in < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  // Groups go first and the user last: after setuid() the process no longer has the right to
  // change its groups.
  if (id.drop && (setgroups(0, nullptr) != 0 || setgid(id.gid) != 0 || setuid(id.uid) != 0)) _exit(126);
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // after setuid, which clears it
  // If the parent died before prctl() took effect, its death signal would never come; a changed
  // parent id reveals that.
  if (getppid() != parent) _exit(126);
  execv(argv[0], argv.data());
  _exit(127);
}

// The text of /proc/PID/stat; empty once the process is gone. Read with plain calls: the
// process may vanish between the open and the read (ESRCH), which a file stream would throw.
std::string ProcStat(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A zombie counts as gone, though kill() with signal 0 still finds it. The state letter stands two
// places after the last ')': in "4711 (postgres) Z 1" the bracket is at 14 and the Z at 16. The
// search runs from the end because a process name may itself contain ')'.
bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  const std::string text = ProcStat(pid);
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.size() < close + 3 || text[close + 2] == 'Z';
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, which getsockname() then reports.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::unique_ptr<OwnPostgres> OwnPostgres::Create(std::string* why) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<OwnPostgres> pg(new OwnPostgres());
  pg->bin_ = kBinDir;
  if (access((pg->bin_ + "/initdb").c_str(), X_OK) != 0 || access((pg->bin_ + "/postgres").c_str(), X_OK) != 0) {
    *why = std::string("no PostgreSQL server programs in ") + kBinDir;
    return nullptr;
  }
  pg->dir_ = std::make_unique<TempDir>();
  pg->password_ = "own-pg-" + std::to_string(getpid());
  pg->port_ = FreeLoopbackPort();
  const std::string pwfile = pg->dir_->Write("pwfile", pg->password_ + "\n");
  const Identity id = ServerIdentity();
  if (id.drop) {
    // The server's user has to read the password file and create the data folder, so both the
    // contents and the folder itself change owner before initdb starts.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(pg->dir_->path())) {
      (void)chown(entry.path().c_str(), id.uid, id.gid);
    }
    (void)chown(pg->dir_->path().c_str(), id.uid, id.gid);
  }
  const pid_t pid = Spawn({pg->bin_ + "/initdb", "-D", pg->dir_->path() + "/data", "-U", "postgres",
                           "--auth=scram-sha-256", "--pwfile=" + pwfile, "--no-sync", "-E", "UTF8",
                           "--locale=C.UTF-8"},
                          pg->dir_->path() + "/initdb.log", id);
  int status = 0;
  waitpid(pid, &status, 0);
  // Covers a death by signal as well as a non-zero exit, including Spawn()'s own 126 and 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream log(pg->dir_->path() + "/initdb.log");
    std::stringstream text;
    text << log.rdbuf();
    *why = "initdb failed: " + text.str();
    return nullptr;
  }
  return pg;
}

// The members are destroyed after this body, so the folder is removed once the server has ended.
OwnPostgres::~OwnPostgres() {
  if (Running()) Kill();
}

base::Error OwnPostgres::Start() {
  // With a server already running, such as one recovering after KillBackend(), this only waits for
  // logins to work.
  if (!Running()) {
    postmaster_ = Spawn({bin_ + "/postgres", "-D", dir_->path() + "/data", "-p", std::to_string(port_), "-c",
                         "listen_addresses=" + listen_, "-c", "unix_socket_directories=", "-c", "fsync=off", "-c",
                         tls_ ? "ssl=on" : "ssl=off"},
                        dir_->path() + "/pg.log", ServerIdentity());
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looked at before each login attempt, so a server that fails at start-up is reported at once
    // with its log instead of after the full minute. The call also reaps the process, hence the
    // reset to -1.
    if (waitpid(postmaster_, &status, WNOHANG) == postmaster_) {
      postmaster_ = -1;
      return base::Errorf("the server exited at start-up: %s", Log());
    }
    try {
      // A completed login is the proof of readiness; the connection closes again at the end of the
      // block.
      pqxx::connection c(ConnInfo());
      return {};
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  Kill();
  return base::Errorf("the server did not accept connections within a minute: %s", Log());
}

void OwnPostgres::ListenEverywhere() {
  listen_ = "*";
  // Appended after the lines initdb wrote. PostgreSQL uses the first line that matches, so
  // loopback logins keep their own rules.
  std::ofstream hba(dir_->path() + "/data/pg_hba.conf", std::ios::app);
  hba << "host all all all scram-sha-256\n";
}

base::Error OwnPostgres::EnableTLS() {
  const std::string data = dir_->path() + "/data";
  // Runs as the server's user, so that user owns the key. The -nodes option leaves the key without
  // a passphrase, which nobody could type at start-up. The two files have the names the server
  // looks for in its data folder by default.
  const pid_t pid = Spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                           "/CN=localhost", "-keyout", data + "/server.key", "-out", data + "/server.crt"},
                          dir_->path() + "/openssl.log", ServerIdentity());
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream log(dir_->path() + "/openssl.log");
    std::stringstream text;
    text << log.rdbuf();
    return base::Errorf("openssl could not make a certificate: %s", text.str());
  }
  chmod((data + "/server.key").c_str(), 0600);  // the server refuses a key others can read
  // Set only on success; Start() turns it into ssl=on.
  tls_ = true;
  return {};
}

void OwnPostgres::Stop() {
  if (!Running()) return;
  kill(postmaster_, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(postmaster_, nullptr, WNOHANG) == postmaster_) {
      postmaster_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  // A server that has not ended within 30 seconds is killed, so Stop() leaves none running either
  // way.
  Kill();
}

void OwnPostgres::Kill() {
  if (!Running()) return;
  // Frozen first, so that it starts no process between the listing and the kill.
  kill(postmaster_, SIGSTOP);
  // Listed while the parent lives: once it dies, its children get another parent and can no longer
  // be recognised.
  const std::vector<pid_t> children = Children();
  kill(postmaster_, SIGKILL);
  for (pid_t c : children) kill(c, SIGKILL);
  waitpid(postmaster_, nullptr, 0);
  postmaster_ = -1;
  // Their shared memory is released only once they are gone; a restart needs that.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // These are not children of this process, so waitpid() cannot wait for them and /proc is polled
  // instead. One 10-second limit covers them together.
  for (pid_t c : children) {
    while (!Gone(c) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
}

void OwnPostgres::KillBackend(pid_t pid) {
  kill(pid, SIGKILL);
  // The server notices at once and refuses connections while it recovers; wait for that, so
  // that a Start() after this does not find the server before its reset.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // A login that succeeds means the server has not reacted yet, so the first failure ends the
  // wait. After 5 seconds the method returns in any case.
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      pqxx::connection c(ConnInfo());
      std::this_thread::sleep_for(10ms);
    } catch (const std::exception&) {
      return;
    }
  }
}

std::vector<pid_t> OwnPostgres::Children() const {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // Names in /proc that are not numbers become 0 here and are skipped.
    if (pid <= 0) continue;
    const std::string text = ProcStat(pid);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    // After the last ')' come the state and the parent's id: " S 4711 ..." gives "S" and 4711. A
    // process that vanished meanwhile has empty text and was skipped above.
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == postmaster_) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

// TLS is disabled here even when the server offers it, so the login test in Start() works the same
// with or without a certificate.
std::map<std::string, std::string> OwnPostgres::Fields(const std::string& dbname) const {
  return {{"host", "127.0.0.1"},       {"port", std::to_string(port_)}, {"user", "postgres"},
          {"password", password_},     {"dbname", dbname},              {"sslmode", "disable"},
          {"connect_timeout", "10"}};
}

std::string OwnPostgres::ConnInfo(const std::string& dbname) const {
  std::string out;
  for (const auto& [k, v] : Fields(dbname)) out += k + "=" + v + " ";
  return out;
}

std::string OwnPostgres::ConfigYaml(const std::string& dbname) const {
  return "database:\n  default:\n    type: pgsql\n    host: 127.0.0.1\n    port: " + std::to_string(port_) +
         "\n    user: postgres\n    pass: \"" + password_ + "\"\n    name: " + dbname + "\n";
}

// Spawn() opens the log for appending, so it covers earlier runs of this cluster too. Before the
// first start there is no file and the text is empty.
std::string OwnPostgres::Log() const {
  std::ifstream log(dir_->path() + "/pg.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

}  // namespace testsupport
