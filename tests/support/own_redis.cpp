#include "tests/support/own_redis.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/base/format.h"
#include "tests/support/own_postgres.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// True when the server at `port` answers PING with PONG.
bool Answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
    char buf[16] = {};
    ok = recv(fd, buf, sizeof buf - 1, 0) > 0 && std::strncmp(buf, "+PONG", 5) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<OwnRedis> OwnRedis::Start(std::string* why) {
  std::unique_ptr<OwnRedis> r(new OwnRedis());
  r->port_ = FreeLoopbackPort();
  if (base::Error err = r->Launch()) {
    *why = err.Message();
    return nullptr;
  }
  return r;
}

OwnRedis::~OwnRedis() { Kill(); }

base::Error OwnRedis::Restart() {
  Kill();
  return Launch();
}

base::Error OwnRedis::Launch() {
  const std::string port = std::to_string(port_);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // no server outlives a crashed test
    if (getppid() != parent) _exit(126);
    execlp("redis-server", "redis-server", "--bind", "127.0.0.1", "--port", port.c_str(), "--save", "",
           "--appendonly", "no", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    if (Answers(port_)) return {};
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Errorf("redis-server on port %d exited at start-up (status %d)", port_, status);
    }
    std::this_thread::sleep_for(25ms);
  }
  Kill();
  return base::Errorf("redis-server on port %d did not answer within 5 s", port_);
}

void OwnRedis::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void OwnRedis::Freeze() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void OwnRedis::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

}  // namespace testsupport
