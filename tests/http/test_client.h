// A raw HTTP/1.1 client over a blocking socket, for tests that must control every byte: send
// what a hostile or slow client would, read answers one at a time, see when the server closes.
// Every wait is bounded. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace httptest {

using Ms = std::chrono::milliseconds;

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

class Client {
 public:
  // Connects to 127.0.0.1:port (or ::1 with `v6`); connected() says whether it worked.
  explicit Client(uint16_t port, bool v6 = false);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the connection is gone.
  bool Send(std::string_view bytes);
  // Reads one answer (of a HEAD request when `head`); nothing on a closed connection, a
  // malformed answer or the time-out.
  std::optional<Reply> Read(Ms timeout = Ms(5000), bool head = false);
  // GET `target` with extra header lines ("Name: value\r\n"...), then Read.
  std::optional<Reply> Get(std::string_view target, std::string_view headers = {});
  // Reads until `text` has arrived (true) or the time-out / a close (false).
  bool ReadUntil(std::string_view text, Ms timeout);
  // Everything read and not yet taken by Read.
  const std::string& Buffered() const { return in_; }
  // Waits until the server closes the connection; true when it does within `timeout`.
  bool WaitClosed(Ms timeout);
  // Shrinks the receive buffer (before connecting data flows), to make a slow reader.
  void SetReceiveBuffer(int bytes);
  void Close();

 private:
  // Reads what arrives within `timeout` into in_; false on close or time-out.
  bool Fill(Ms timeout);
  int fd_ = -1;
  std::string in_;
};

// An HTTP/1.1 GET request for `target` with Host and the extra header lines.
std::string GetRequest(std::string_view target, std::string_view headers = {});

}  // namespace httptest

