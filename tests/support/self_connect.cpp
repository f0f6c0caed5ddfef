#include "tests/support/self_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace testsupport {

namespace {

// The system's range for outgoing ports, or {0, 0}.
std::pair<int, int> OutgoingRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (!(in >> low >> high) || low <= 0 || high <= low) return {0, 0};
  return {low, high};
}

sockaddr_in Loopback(int port, uint32_t address = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(address);
  return a;
}

// A socket bound to `port` (on 127.0.0.1, else on 127.0.0.2 beside a connection using the
// port), or -1.
int Hold(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  for (uint32_t address : {uint32_t{INADDR_LOOPBACK}, uint32_t{INADDR_LOOPBACK + 1}}) {
    const sockaddr_in a = Loopback(port, address);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  }
  close(fd);
  return -1;
}

bool Free(int port) {
  const int fd = Hold(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The port the system gives a connect to 127.0.0.1:`port` now (the connect is abandoned at
// once, reset if it met itself), or -1.
int ProbeOwnPort(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in to = Loopback(port);
  (void)connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  sockaddr_in own{};
  socklen_t len = sizeof own;
  const int got = getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 ? ntohs(own.sin_port) : -1;
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  return got;
}

}  // namespace

int OutgoingRangePort(bool clusterBus) {
  auto [low, high] = OutgoingRange();
  if (clusterBus) high = std::min(high, 65535 - 10000);
  if (low == 0 || high <= low) return 0;
  static std::mt19937 rng(std::random_device{}());
  // Ports of the parity of the range's start: the ones a connect tries first.
  std::uniform_int_distribution<int> pick(0, (high - low) / 2);
  for (int i = 0; i < 200; ++i) {
    const int p = low + 2 * pick(rng);
    if (Free(p) && (!clusterBus || Free(p + 10000))) return p;
  }
  return 0;
}

bool SelfConnectTrap::Arm(int port) {
  Disarm();
  const auto [low, high] = OutgoingRange();
  if (low == 0 || port < low || port > high) return false;
  const int span = high - low + 1;
  // The system steps up to 16 ports from one connect to the next: the trap holds the ports
  // from the last one to `port`, which must be more than a step away (and not too far).
  constexpr int kNearest = 16, kFarthest = 800;
  for (int probe = 0; probe < 4 * span; ++probe) {
    const int own = ProbeOwnPort(port);
    if (own < 0) return false;
    const int gap = ((port - own) % span + span) % span;
    if (gap < kNearest || gap > kFarthest) continue;
    for (int step = 2; step < gap; step += 2) {
      const int fd = Hold(own + step > high ? own + step - span : own + step);
      if (fd >= 0) held_.push_back(fd);
    }
    return true;
  }
  return false;
}

void SelfConnectTrap::Disarm() {
  for (int fd : held_) close(fd);
  held_.clear();
}

}  // namespace testsupport
