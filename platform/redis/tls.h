// TLS for Redis connections, with OpenSSL over a socket of our own.
//
// The server's certificate is verified against the system's trust store (OpenSSL's default
// paths; SSL_CERT_FILE / SSL_CERT_DIR replace them, as everywhere OpenSSL is used) and
// against the host name or IP address the connection was made to, unless verification is
// switched off. TLS 1.2 is the oldest version accepted.
//
// Writes go through send() with MSG_NOSIGNAL, so a peer that has gone away gives an error
// (EPIPE), never a SIGPIPE that would end the process.
//
// Thread-safety: a TlsContext is shared by every connection of a client and safe for
// concurrent use; a TlsStream belongs to one connection and one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/result.h"

namespace redis {

// What a non-blocking read or write did.
struct IoStatus {
  enum class Kind { kDone, kWantRead, kWantWrite, kClosed, kError };
  Kind kind = Kind::kDone;
  size_t n = 0;       // bytes moved (kDone)
  std::string error;  // kError: why
};

class TlsStream;

class TlsContext {
 public:
  // A client context; `verify` false accepts any certificate (tlsSkipVerify).
  static base::Result<std::shared_ptr<TlsContext>> New(bool verify);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A stream over the connected non-blocking socket `fd` (not owned) to `host` (a name or
  // an address: the certificate must match it). The handshake is run by Handshake().
  base::Result<std::unique_ptr<TlsStream>> Open(int fd, const std::string& host);
  bool Verifies() const { return verify_; }

 private:
  struct Ctx;
  TlsContext(std::unique_ptr<Ctx> ctx, bool verify);
  std::unique_ptr<Ctx> ctx_;
  bool verify_;
};

class TlsStream {
 public:
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // One step of the handshake: kDone when finished; kError says why (a failed verification
  // names the reason: "certificate verify failed: hostname mismatch").
  IoStatus Handshake();
  // `wait`: the first receive from the socket may wait (the socket is then in blocking mode,
  // with a receive time-out); every other step returns at once.
  IoStatus Read(char* buf, size_t len, bool wait = false);
  IoStatus Write(const char* buf, size_t len);
  // True when bytes have been received and not yet read (decrypted or not).
  bool Buffered() const;

 private:
  friend class TlsContext;
  struct Ssl;
  explicit TlsStream(std::unique_ptr<Ssl> ssl);
  std::unique_ptr<Ssl> ssl_;
};

}  // namespace redis
