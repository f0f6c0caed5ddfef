/*
 * Sets TCP keepalive probing on an open socket and limits how long sent data may stay
 * unacknowledged.
 */
#include "platform/orm/keepalive.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/base/format.h"

namespace orm {

base::Error SetSocketKeepalive(int fd, std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Errorf("read the connection's socket: %s", std::strerror(errno));
  }
  // Other families, such as Unix sockets, have no TCP options, so they count as success and stay
  // untouched.
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return {};
  const int on = 1;
  const int idleSeconds = static_cast<int>(idle.count());
  const int intervalSeconds = static_cast<int>(interval.count());
  // In milliseconds, unlike the options in seconds: idle 30 s, interval 10 s and 3 probes give
  // 60000.
  const auto userTimeout = static_cast<unsigned>((idle + interval * probes) / std::chrono::milliseconds(1));
  // Stops at the first failure, so errno belongs to that call; options set before it stay set.
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) != 0) {
    return base::Errorf("set TCP keepalives on the connection: %s", std::strerror(errno));
  }
  return {};
}

}  // namespace orm
