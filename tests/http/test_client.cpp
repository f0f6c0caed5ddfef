/*
 * Talks HTTP to a server on loopback through one blocking socket, so tests control exactly which
 * bytes are sent and when. Incoming bytes collect in the buffer in_, which Read, ReadUntil and
 * WaitClosed share. Only Read removes bytes from it, one whole reply at a time, so pipelined
 * replies wait there for later calls. Time-outs are turned into a deadline first, so a slow
 * trickle of data does not extend them.
 */
#include "tests/http/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace httptest {

namespace bhttp = boost::beast::http;

// A failed connect leaves fd_ at -1, and later calls then fail at once instead of using a bad
// descriptor.
Client::Client(uint16_t port, bool v6) {
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) Close();
}

Client::~Client() { Close(); }

// Can be called repeatedly: fd_ is reset, so the destructor does not close the descriptor a second
// time.
void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::SetReceiveBuffer(int bytes) {
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool Client::Send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
    // into an error; otherwise SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

// Does one wait and one receive. False stands for a time-out, a close or an error alike, and the
// descriptor stays open.
bool Client::Fill(Ms timeout) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<Reply> Client::Read(Ms timeout, bool head) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lets one put continue from the header into the body.
  parser.eager(true);
  // Raises the parser's default body limit to 1 GiB.
  parser.body_limit(1ull << 30);
  if (head) parser.skip(true);
  size_t used = 0;
  for (;;) {
    boost::beast::error_code ec;
    while (used < in_.size() && !parser.is_done()) {
      const size_t n = parser.put(boost::asio::buffer(in_.data() + used, in_.size() - used), ec);
      used += n;
      // The buffer ends in the middle of a message, which is not a failure: the outer loop fetches
      // more bytes.
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return std::nullopt;
      if (n == 0) break;
    }
    if (parser.is_done()) break;
    const auto left = std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Fill(left)) {
      // A close ends a body that runs to the end of the connection.
      if (fd_ >= 0 && parser.is_header_done() && parser.need_eof()) {
        parser.put_eof(ec);
        if (!ec) break;
      }
      return std::nullopt;
    }
  }
  // Removes only the bytes of this reply. A failed Read returns before this point and leaves the
  // buffer as it was.
  in_.erase(0, used);
  Reply r;
  auto msg = parser.release();
  r.status = msg.result_int();
  for (const auto& f : msg) {
    std::string name(f.name_string());
    // Names are stored in lower case, so tests look them up that way. The cast is needed because
    // tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // If a header is repeated, the last value stays.
    r.headers[name] = std::string(f.value());
  }
  r.body = std::move(msg.body());
  return r;
}

std::optional<Reply> Client::Get(std::string_view target, std::string_view headers) {
  if (!Send(GetRequest(target, headers))) return std::nullopt;
  return Read();
}

// Does not consume the match, so a repeated call with the same text succeeds at once.
bool Client::ReadUntil(std::string_view text, Ms timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (in_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Fill(left)) return false;
  }
  return true;
}

// Data that arrives before the close is kept in the buffer, where tests can still inspect it. A
// receive error counts as closed too.
bool Client::WaitClosed(Ms timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (fd_ >= 0) {
    // Clamped at 0 because poll takes a negative time-out as waiting forever. An expired deadline
    // still gets one last check without blocking.
    const auto left = std::max<int64_t>(
        0, std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now()).count());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
      if (left == 0) return false;
      continue;
    }
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    in_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Extra headers must each end in CRLF; the last line added here is the blank one that ends the
// header block.
std::string GetRequest(std::string_view target, std::string_view headers) {
  std::string out = "GET ";
  out += target;
  out += " HTTP/1.1\r\nHost: test\r\n";
  out += headers;
  out += "\r\n";
  return out;
}

}  // namespace httptest

