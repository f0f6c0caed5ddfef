#include "platform/redis/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/format.h"

namespace redis {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Waits until `fd` is ready for `events` or the deadline passes.
base::Error WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return base::Error::New("timed out");
      ms = left > 60000 ? 60000 : static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, ms);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Error::New(std::strerror(errno));
  }
}

bool Retriable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// True when the socket's two ends are one address and port.
bool ConnectedToItself(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 || local.ss_family != peer.ss_family) {
    return false;
  }
  if (local.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(local);
    const auto& b = reinterpret_cast<const sockaddr_in&>(peer);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (local.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(peer);
    return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
  return false;
}

// Closes `fd` with a reset: no TIME_WAIT is left holding its address and port.
void Reset(int fd) {
  const linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd);
}

// A time-out as the socket options take it; 0 (none) stays 0.
timeval TimeVal(Duration d) {
  if (d.count() <= 0) return timeval{0, 0};
  const auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

}  // namespace

struct Conn::Io {
  int fd = -1;
  std::unique_ptr<TlsStream> tls;
  // Once connected (and through the TLS handshake), the socket is blocking with readTimeout
  // as its receive time-out: a read may then wait in the kernel. Every other step passes
  // MSG_DONTWAIT.
  bool blocking = false;
  ReplyReader reader;
  Duration readTimeout{0};
  Duration writeTimeout{0};
  std::string out;  // the commands being sent; its capacity is kept for the next ones

  ~Io() {
    tls.reset();
    if (fd >= 0) close(fd);
  }

  // `wait`: a blocking socket waits for bytes up to its receive time-out.
  IoStatus Read(char* buf, size_t len, bool wait = false) {
    if (tls) return tls->Read(buf, len, wait && blocking);
    const ssize_t n = recv(fd, buf, len, wait && blocking ? 0 : MSG_DONTWAIT);
    if (n > 0) return {IoStatus::Kind::kDone, static_cast<size_t>(n), {}};
    if (n == 0) return {IoStatus::Kind::kClosed, 0, {}};
    if (Retriable(errno)) return {IoStatus::Kind::kWantRead, 0, {}};
    return {IoStatus::Kind::kError, 0, std::strerror(errno)};
  }

  IoStatus Write(const char* buf, size_t len) {
    if (tls) return tls->Write(buf, len);
    const ssize_t n = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {IoStatus::Kind::kDone, static_cast<size_t>(n), {}};
    if (Retriable(errno)) return {IoStatus::Kind::kWantWrite, 0, {}};
    return {IoStatus::Kind::kError, 0, std::strerror(errno)};
  }

  // Waits as a TLS or socket step asks; an error for a closed or failed stream.
  base::Error Await(const IoStatus& s, Clock::time_point deadline) {
    switch (s.kind) {
      case IoStatus::Kind::kWantRead:
        return WaitFor(fd, POLLIN, deadline);
      case IoStatus::Kind::kWantWrite:
        return WaitFor(fd, POLLOUT, deadline);
      case IoStatus::Kind::kClosed:
        return base::Error::New("connection closed by the server");
      case IoStatus::Kind::kError:
        return base::Error::New(s.error);
      case IoStatus::Kind::kDone:
        return {};
    }
    return {};
  }

  base::Error WriteAll(std::string_view data, bool* sent) {
    const auto deadline = DeadlineAfter(writeTimeout);
    while (!data.empty()) {
      const IoStatus s = Write(data.data(), data.size());
      if (s.kind == IoStatus::Kind::kDone) {
        if (s.n > 0) *sent = true;
        data.remove_prefix(s.n);
        continue;
      }
      // A TLS write may have handed bytes to the socket before it asked to wait.
      if (tls) *sent = true;
      if (base::Error err = Await(s, deadline)) return base::Errorf("write: %w", err);
    }
    return {};
  }

  // `first`: the first read of an exchange, which starts at the deadline's beginning, so it
  // may wait in the kernel for the whole read time-out (one system call where a wait and a
  // read would take two). Every later read waits only for what is left of the deadline.
  base::Result<Reply> ReadReply(Clock::time_point deadline, bool first) {
    char buf[kReadChunk];
    bool wait = first;
    for (;;) {
      Reply r;
      auto got = reader.Next(r);
      if (!got.ok()) return got.error();
      if (*got) return r;
      const IoStatus s = Read(buf, sizeof buf, wait);
      wait = false;
      if (s.kind == IoStatus::Kind::kDone) {
        reader.Feed(std::string_view(buf, s.n));
        continue;
      }
      if (base::Error err = Await(s, deadline)) return base::Errorf("read: %w", err);
    }
  }

  base::Result<std::vector<Reply>> Exchange(const Batch& cmds, bool* sent) {
    out.clear();
    for (const Args* c : cmds) AppendCommand(out, *c);
    base::Error written = WriteAll(out, sent);
    // A large batch's buffer is not kept for the small ones that usually follow.
    if (out.capacity() > kReadChunk) std::string().swap(out);
    if (written) return written;
    const auto deadline = DeadlineAfter(readTimeout);
    std::vector<Reply> replies;
    replies.reserve(cmds.size());
    for (size_t i = 0; i < cmds.size(); ++i) {
      auto r = ReadReply(deadline, i == 0);
      if (!r.ok()) return r.error();
      replies.push_back(std::move(r).value());
    }
    return replies;
  }

  base::Error Connect(const Endpoint& ep, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(ep.port);
    const int rc = getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return base::Errorf("connect: resolve %s: %s", ep.host, gai_strerror(rc));
    base::Error last = base::Error::New("connect: no address");
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        last = base::Errorf("connect: %s", std::strerror(errno));
        continue;
      }
      base::Error err;
      if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
          err = base::Error::New(std::strerror(errno));
        } else if (!(err = WaitFor(fd, POLLOUT, deadline))) {
          int soerr = 0;
          socklen_t len = sizeof soerr;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
          if (soerr != 0) err = base::Error::New(std::strerror(soerr));
        }
      }
      if (!err && ConnectedToItself(fd)) {
        err = base::Errorf("connected to itself: nothing listens on port %d, and the system gave this end "
                           "that same port",
                           ep.port);
        Reset(fd);
        fd = -1;
      }
      if (!err) break;
      last = base::Errorf("connect: %w", err);
      if (fd >= 0) close(fd);
      fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) return last;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return {};
  }

  // The socket waits for replies in recv, up to readTimeout (see ReadReply).
  void BlockOnReads() {
    const timeval tv = TimeVal(readTimeout);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) blocking = true;
  }

  base::Error StartTls(TlsContext& ctx, const std::string& host, Clock::time_point deadline) {
    auto stream = ctx.Open(fd, host);
    if (!stream.ok()) return stream.error();
    tls = std::move(stream).value();
    for (;;) {
      const IoStatus s = tls->Handshake();
      if (s.kind == IoStatus::Kind::kDone) return {};
      if (base::Error err = Await(s, deadline)) return base::Errorf("TLS handshake: %w", err);
    }
  }
};

Conn::Conn(std::unique_ptr<Io> io) : io_(std::move(io)), created_(Clock::now()) {}
Conn::~Conn() = default;

base::Result<std::unique_ptr<Conn>> Conn::Dial(const Endpoint& ep, const ConnOptions& opt, bool* definite) {
  if (definite) *definite = false;
  auto io = std::make_unique<Io>();
  io->readTimeout = opt.readTimeout;
  io->writeTimeout = opt.writeTimeout;
  const auto deadline = DeadlineAfter(opt.dialTimeout);
  if (base::Error err = io->Connect(ep, deadline)) return err;
  if (opt.tls) {
    if (base::Error err = io->StartTls(*opt.tls, ep.host, deadline)) return err;
  }
  io->BlockOnReads();

  // The handshake in one round trip; each step's name for its error.
  std::vector<Args> cmds;
  std::vector<const char*> steps;
  if (opt.protocol == 3) {
    Args hello{"HELLO", "3"};
    if (!opt.pass.empty()) {
      hello.insert(hello.end(), {"AUTH", opt.user.empty() ? "default" : opt.user, opt.pass});
    }
    cmds.push_back(std::move(hello));
    steps.push_back("hello (protocol 3 needs Redis 6 or later)");
  } else if (!opt.pass.empty()) {
    cmds.push_back(opt.user.empty() ? Args{"AUTH", opt.pass} : Args{"AUTH", opt.user, opt.pass});
    steps.push_back("auth");
  }
  if (opt.db != 0) {
    cmds.push_back({"SELECT", std::to_string(opt.db)});
    steps.push_back("select db");
  }
  if (opt.readOnly) {
    cmds.push_back({"READONLY"});
    steps.push_back("readonly");
  }
  if (!opt.expectRole.empty()) {
    cmds.push_back({"ROLE"});
    steps.push_back("role");
  }
  std::unique_ptr<Conn> conn(new Conn(std::move(io)));
  if (cmds.empty()) return conn;
  bool sent = false;
  auto replies = conn->io_->Exchange(BatchOf(cmds), &sent);
  if (!replies.ok()) return base::Errorf("handshake: %w", replies.error());
  for (size_t i = 0; i < replies->size(); ++i) {
    const Reply& r = (*replies)[i];
    if (r.IsError()) {
      if (definite) *definite = true;
      return base::Errorf("%s: %s", steps[i], r.str);
    }
  }
  if (!opt.expectRole.empty()) {
    const Reply& role = replies->back();
    const std::string got = role.IsList() && !role.elements.empty() ? role.elements[0].str : "?";
    if (got != opt.expectRole) {
      if (definite) *definite = true;
      return base::Errorf("role: the server reports %s, not %s", got, opt.expectRole);
    }
  }
  return conn;
}

Clock::time_point DeadlineAfter(Duration d) {
  if (d.count() <= 0) return Clock::time_point::max();
  const auto now = Clock::now();
  return d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(d);
}

Batch BatchOf(const std::vector<Args>& cmds) {
  Batch b;
  b.reserve(cmds.size());
  for (const Args& c : cmds) b.push_back(&c);
  return b;
}

base::Result<std::vector<Reply>> Conn::Exchange(const Batch& cmds, bool* sent) {
  *sent = false;
  return io_->Exchange(cmds, sent);
}

bool Conn::Broken(bool heldOnly) {
  const bool held = !io_->reader.Empty() || (io_->tls && io_->tls->Buffered());
  if (heldOnly && !held) return false;
  pollfd p{io_->fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return errno != EINTR;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
  const bool pending = io_->tls && io_->tls->Buffered();
  if (!(p.revents & POLLIN) && !pending) return !io_->reader.Empty();
  // Bytes arrived while idle: a TLS session ticket and out-of-band pushes are harmless;
  // anything else (a close, a reply nobody asked for) ends the connection's use.
  char buf[kReadChunk];
  for (int round = 0;; ++round) {
    const IoStatus s = io_->Read(buf, sizeof buf);
    if (s.kind == IoStatus::Kind::kWantRead) break;
    if (s.kind != IoStatus::Kind::kDone || round == 16) return true;  // closed, failed or flooding
    io_->reader.Feed(std::string_view(buf, s.n));
  }
  // Pushes are read and dropped; a reply, part of one, or bytes that are no reply at all
  // would be taken for the answer to the next command.
  Reply r;
  auto got = io_->reader.Next(r);
  return !got.ok() || *got || !io_->reader.Empty();
}

}  // namespace redis
