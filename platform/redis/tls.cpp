/*
 * Runs a TLS client over an existing socket through a custom OpenSSL BIO and turns each SSL result
 * into an IoStatus. A shared context holds the settings; Open makes a stream from it, attaches the
 * BIO and fixes the expected peer name, without doing any I/O. Handshake, Read and Write then call
 * OpenSSL, which calls back into BioRead and BioWrite for the socket. Status reads errno and
 * OpenSSL's per-thread error queue, so those three methods reset both first.
 */
#include "platform/redis/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace redis {

namespace {

// The socket under a TLS stream: send() with MSG_NOSIGNAL and recv(), neither waiting,
// except the one receive a read asks to wait (on a socket in blocking mode).
struct SocketState {
  // Borrowed: BioDestroy frees this state but leaves the descriptor open.
  int fd = -1;
  bool eof = false;
  bool waitOnce = false;
};

SocketState* State(BIO* b) { return static_cast<SocketState*>(BIO_get_data(b)); }

bool Retriable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = send(State(b)->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Without the retry flag SSL_get_error would report a full send buffer as SSL_ERROR_SYSCALL, a
  // failure, instead of SSL_ERROR_WANT_WRITE.
  if (n < 0 && Retriable(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  SocketState* st = State(b);
  const ssize_t n = recv(st->fd, data, static_cast<size_t>(len), st->waitOnce ? 0 : MSG_DONTWAIT);
  // One receive uses up the wait. If a record arrives in two pieces, the first receive may block,
  // the second returns EAGAIN and the read ends as kWantRead.
  st->waitOnce = false;
  if (n < 0 && Retriable(errno)) BIO_set_retry_read(b);
  if (n == 0) State(b)->eof = true;
  return static_cast<int>(n);
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // Sends are unbuffered here, so a flush has nothing to do, but it must report success or the
      // handshake fails.
      return 1;
    case BIO_CTRL_EOF:
      return State(b)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  BIO_set_data(b, new SocketState());
  BIO_set_init(b, 1);
  return 1;
}

int BioDestroy(BIO* b) {
  delete State(b);
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* SocketMethod() {
  // Built once on first use, even with several threads, and kept for the process, since each
  // BIO_get_new_index call uses up a type number.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "redis socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

// The oldest error of this thread's OpenSSL queue as text, the queue emptied.
std::string QueueError(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // "error:0A000086:SSL routines::certificate verify failed" -> the reason only.
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : buf;
}

bool IsAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

struct TlsContext::Ctx {
  SSL_CTX* ctx = nullptr;
  // Drops one reference: an SSL made from this context holds its own, so a stream can outlive its
  // TlsContext.
  ~Ctx() { SSL_CTX_free(ctx); }
};

struct TlsStream::Ssl {
  SSL* ssl = nullptr;
  ~Ssl() { SSL_free(ssl); }  // frees the BIO too

  // Maps the outcome of an SSL call that returned `ret`.
  IoStatus Status(int ret, size_t n) const {
    IoStatus s;
    if (ret > 0) {
      s.n = n;
      return s;
    }
    // Saved first because the OpenSSL calls below may change errno.
    const int saved = errno;
    switch (SSL_get_error(ssl, ret)) {
      case SSL_ERROR_WANT_READ:
        s.kind = IoStatus::Kind::kWantRead;
        break;
      case SSL_ERROR_WANT_WRITE:
        s.kind = IoStatus::Kind::kWantWrite;
        break;
      case SSL_ERROR_ZERO_RETURN:
        s.kind = IoStatus::Kind::kClosed;
        break;
      case SSL_ERROR_SYSCALL:
        // No queued error and errno still 0 mean the transport ended without reporting a failure,
        // so this counts as a close.
        if (ERR_peek_error() == 0 && saved == 0) {
          s.kind = IoStatus::Kind::kClosed;
          break;
        }
        s.kind = IoStatus::Kind::kError;
        s.error = saved != 0 ? std::strerror(saved) : QueueError("i/o error");
        break;
      default: {
        s.kind = IoStatus::Kind::kError;
        const long verify = SSL_get_verify_result(ssl);
        s.error = QueueError("TLS error");
        if (verify != X509_V_OK) s.error += std::string(": ") + X509_verify_cert_error_string(verify);
        break;
      }
    }
    ERR_clear_error();
    return s;
  }
};

TlsContext::TlsContext(std::unique_ptr<Ctx> ctx, bool verify) : ctx_(std::move(ctx)), verify_(verify) {}
TlsContext::~TlsContext() = default;

base::Result<std::shared_ptr<TlsContext>> TlsContext::New(bool verify) {
  auto ctx = std::make_unique<Ctx>();
  ctx->ctx = SSL_CTX_new(TLS_client_method());
  if (ctx->ctx == nullptr) return base::Error::New("TLS: " + QueueError("cannot create a context"));
  SSL_CTX_set_min_proto_version(ctx->ctx, TLS1_2_VERSION);
  // Write may take only part of the buffer, and a retry after kWantWrite may pass the same bytes
  // from another address.
  SSL_CTX_set_mode(ctx->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Servers often close without a closing alert: that is an end of stream, not an attack.
  SSL_CTX_set_options(ctx->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A read takes what has arrived, not a record's header and then its body: one receive
  // per reply instead of two.
  SSL_CTX_set_read_ahead(ctx->ctx, 1);
  if (verify) {
    if (SSL_CTX_set_default_verify_paths(ctx->ctx) != 1) {
      return base::Error::New("TLS: cannot load the system's trust store: " + QueueError("unknown error"));
    }
    SSL_CTX_set_verify(ctx->ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx->ctx, SSL_VERIFY_NONE, nullptr);
  }
  return std::shared_ptr<TlsContext>(new TlsContext(std::move(ctx), verify));
}

base::Result<std::unique_ptr<TlsStream>> TlsContext::Open(int fd, const std::string& host) {
  auto s = std::make_unique<TlsStream::Ssl>();
  s->ssl = SSL_new(ctx_->ctx);
  if (s->ssl == nullptr) return base::Error::New("TLS: " + QueueError("cannot create a session"));
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) return base::Error::New("TLS: " + QueueError("cannot create a BIO"));
  State(bio)->fd = fd;
  SSL_set_bio(s->ssl, bio, bio);
  // Server name indication carries host names only, so an address skips it and is matched against
  // the certificate's IP entries.
  if (IsAddress(host)) {
    if (verify_ && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), host.c_str()) != 1) {
      return base::Error::New("TLS: cannot verify against address " + host);
    }
  } else {
    SSL_set_tlsext_host_name(s->ssl, host.c_str());
    if (verify_ && SSL_set1_host(s->ssl, host.c_str()) != 1) {
      return base::Error::New("TLS: cannot verify against host name " + host);
    }
  }
  SSL_set_connect_state(s->ssl);
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(s)));
}

TlsStream::TlsStream(std::unique_ptr<Ssl> ssl) : ssl_(std::move(ssl)) {}
TlsStream::~TlsStream() = default;

IoStatus TlsStream::Handshake() {
  ERR_clear_error();
  errno = 0;
  const int ret = SSL_do_handshake(ssl_->ssl);
  return ret == 1 ? IoStatus{} : ssl_->Status(ret, 0);
}

IoStatus TlsStream::Read(char* buf, size_t len, bool wait) {
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  State(SSL_get_rbio(ssl_->ssl))->waitOnce = wait;
  const int ret = SSL_read_ex(ssl_->ssl, buf, len, &n);
  // OpenSSL may serve the read from bytes it already holds without calling BioRead; a flag left
  // set would make a later receive block.
  State(SSL_get_rbio(ssl_->ssl))->waitOnce = false;
  return ssl_->Status(ret, n);
}

IoStatus TlsStream::Write(const char* buf, size_t len) {
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  // A kDone with n below len is normal: a write of 40000 bytes may stop after one 16384-byte
  // record, leaving the caller to send the rest.
  const int ret = SSL_write_ex(ssl_->ssl, buf, len, &n);
  return ssl_->Status(ret, n);
}

// Read-ahead can drain the socket into OpenSSL, so polling the descriptor alone would miss these
// bytes; check here before waiting.
bool TlsStream::Buffered() const { return SSL_has_pending(ssl_->ssl) == 1; }

}  // namespace redis
