/*
 * Relays TCP connections to a PostgreSQL server and parses the client's side of the wire protocol
 * to find the chosen COMMIT. The constructor opens the listener and starts an accepting thread,
 * which gives every accepted client a thread running Pump(). These threads and the object share
 * one State: the settings are written before the first thread starts, the flags and the counter
 * are atomic, and the mutex guards the thread list. Loops look at the stop flag at short
 * intervals, which lets the destructor join them.
 */
#include "tests/support/commit_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// Held through a shared_ptr by the object and by the thread functions, so it lives until the last
// of them lets go.
struct CommitProxy::State {
  std::string host;
  int serverPort = 0;
  int nth = 0;
  Mode mode = Mode::kPassThenCut;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> hit{false};
  std::atomic<bool> frozen{false};
  std::atomic<int> commits{0};  // COMMITs after COPY data, on all connections
  std::mutex mu;
  std::vector<std::thread> threads;

  // Gives a new connection to the server, owned by the caller, or -1. The host has to be a dotted
  // IPv4 address, since inet_pton looks up no names.
  int Connect() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(serverPort));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // send() may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a write to a
  // closed peer into an error instead of a SIGPIPE that would end the test process.
  static bool SendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }

  // Pumps one client connection. Client messages are forwarded one whole message at a time,
  // so that the COMMIT can be recognised; the server's bytes pass as they come.
  void Pump(int client) {
    while (frozen && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int server = Connect();
    if (server < 0) {
      close(client);
      return;
    }
    std::string pending;     // client bytes not forwarded yet
    bool typed = false;      // past the start-up messages, which carry no type byte
    bool copied = false;     // COPY data sent since the last COMMIT
    bool holding = false;
    char buf[65536];
    while (!stop) {
      const bool still = holding || frozen;
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // While held or frozen, poll gets no descriptors and merely sleeps 20 ms. Otherwise the 100
      // ms limit bounds how long a stop or a freeze goes unnoticed on a quiet connection.
      if (poll(fds, still ? 0 : 2, still ? 20 : 100) < 0) break;
      if (still) continue;
      // Hang-ups and errors count as readable, so that recv() reports them and the loop ends.
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(client, buf, static_cast<size_t>(n))) break;
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      bool cut = false;
      while (!cut) {
        // A start-up message begins with a 4-byte length, later ones with a type byte and then the
        // length. The length counts itself but not the type byte: COMMIT is 'Q', length 11 (4 + 7
        // with the closing zero), so 12 bytes in all.
        const size_t head = typed ? 5 : 4;
        if (pending.size() < head) break;
        uint32_t length;
        std::memcpy(&length, pending.data() + head - 4, 4);
        const size_t size = ntohl(length) + (typed ? 1 : 0);
        // An incomplete message stays in pending until a later read brings the rest.
        if (pending.size() < size) break;
        const std::string_view message(pending.data(), size);
        if (!typed) {
          uint32_t code;
          std::memcpy(&code, message.data() + 4, 4);
          // An SSL or GSSAPI request is followed by the real start-up message.
          const uint32_t request = ntohl(code);
          typed = request != 80877103 && request != 80877104;
        } else if (message[0] == 'd') {
          copied = true;
        } else if (message[0] == 'Q' && message.substr(5) == std::string_view("COMMIT\0", 7) && copied) {
          copied = false;
          // The counter spans connections, and the atomic increment lets just one of them reach
          // nth. Counting starts at 1, so nth 0 never matches.
          if (++commits == nth) {
            if (mode != Mode::kDropAndCut) SendAll(server, message.data(), message.size());
            hit = true;
            // The COMMIT has been forwarded by now; its answer stays unread because the outer loop
            // no longer polls the sockets.
            if (mode == Mode::kHold) {
              holding = true;
              break;
            }
            // Let the server read the COMMIT before it sees the connection close.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cut = true;
            break;
          }
        }
        if (!SendAll(server, message.data(), message.size())) {
          cut = true;
          break;
        }
        // Erased last, because message is a view into pending.
        pending.erase(0, size);
      }
      if (cut) break;
    }
    close(client);
    close(server);
  }
};

CommitProxy::CommitProxy(const std::string& host, int port, int nth, Mode mode) : s_(std::make_shared<State>()) {
  s_->host = host;
  s_->serverPort = port;
  s_->nth = nth;
  s_->mode = mode;
  s_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind() lets the kernel choose one and getsockname() reads it
  // back.
  if (bind(s_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s_->listener, 16) != 0 ||
      getsockname(s_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("proxy: cannot listen");
  }
  s_->port = ntohs(addr.sin_port);
  std::shared_ptr<State> s = s_;
  s_->threads.emplace_back([s] {
    while (!s->stop) {
      pollfd fd{s->listener, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      const int client = accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The destructor takes from the same list, under the same mutex.
      std::lock_guard lock(s->mu);
      s->threads.emplace_back([s, client] { s->Pump(client); });
    }
  });
}

// The stop flag has to come first, or the joins below would wait on loops that keep running.
CommitProxy::~CommitProxy() {
  s_->stop = true;
  std::vector<std::thread> threads;
  {
    // The accepting thread is the first; once it is joined no thread is added.
    std::unique_lock lock(s_->mu);
    std::thread acceptor = std::move(s_->threads.front());
    // Released during the join, since the acceptor may itself be waiting for the mutex to add a
    // client thread.
    lock.unlock();
    acceptor.join();
    lock.lock();
    threads.swap(s_->threads);
  }
  for (std::thread& t : threads) {
    // The first entry was moved from above and is no longer joinable.
    if (t.joinable()) t.join();
  }
  close(s_->listener);
}

int CommitProxy::port() const { return s_->port; }

bool CommitProxy::Hit() const { return s_->hit; }

// Nothing clears the flag again. A pump reads it at the top of its loop, so a round already under
// way finishes first.
void CommitProxy::Freeze() { s_->frozen = true; }

}  // namespace testsupport
