// One connection's life: read a request, route it, run its handler, write the answer, and
// again; every step under a deadline. All of a connection's work runs on its executor; the
// exchange (exchange.h) is the only state other threads touch, under its mutex.
#include "platform/http/connection.h"

#include <array>
#include <ctime>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/http/exchange.h"
#include "platform/http/header_values.h"
#include "platform/http/worker_pool.h"

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// The mutex is taken after the count drops, so a waiter that tests open under closedMu can't miss
// the wake between its test and its sleep.
void Shared::ConnectionClosed() {
  open.fetch_sub(1, std::memory_order_acq_rel);
  if (connections) connections->Add(-1);
  std::lock_guard lock(closedMu);
  closed.notify_all();
}

void Context::Add(Connection* c, std::weak_ptr<Connection> w) {
  std::lock_guard lock(mu);
  conns.emplace(c, std::move(w));
}

void Context::Remove(Connection* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
}

namespace {

constexpr size_t kReadChunk = 1024;
constexpr Ms kLinger{1000};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kCrLf = "\r\n";

// "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n", made once a second per thread.
std::string_view DateLine() {
  thread_local std::time_t cachedAt = 0;
  thread_local char line[64];
  thread_local size_t size = 0;
  const std::time_t now = std::time(nullptr);
  // The view returned points into this thread's buffer, which a later second overwrites;
  // AppendHead copies it at once.
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    size = std::strftime(line, sizeof line, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    cachedAt = now;
  }
  return {line, size};
}

// Statuses that HTTP defines as having no body; for them neither a Content-Length nor body bytes
// are written.
bool NoBodyStatus(unsigned status) { return status < 200 || status == 204 || status == 304; }

std::string_view MediaType(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  std::string_view t = contentType.substr(0, semi);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  return t;
}

Peer PeerOf(const tcp::socket& socket, bool tls) {
  Peer p;
  p.tls = tls;
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return p;
  auto addr = ep.address();
  // An IPv4 client on an IPv6 socket is reported in its plain IPv4 form.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  p.address = addr.to_string();
  p.port = ep.port();
  return p;
}

// How a failed read of a request is answered: 0 for not at all (the client went or timed out).
unsigned StatusForReadError(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return status::kHeaderFieldsTooLarge;
  if (ec == bhttp::error::body_limit) return status::kPayloadTooLarge;
  // Beast's HTTP errors share one category, so other malformed input gives 400. The limits above
  // belong to it too and must be tested first; the two exceptions mean the client closed.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message) {
    return status::kBadRequest;
  }
  return 0;
}

template <class Stream>
tcp::socket& Socket(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return s;
  } else {
    return s.next_layer();
  }
}

// A request moves from kIdle through kReading to kHandling; pool and deferred handlers go on to
// kHeld, and a stream from there to kStreaming. Writing an ordinary answer is no phase of its own:
// writing_ marks it. kClosed is final.
enum class Phase { kHandshake, kIdle, kReading, kHandling, kHeld, kStreaming, kLinger, kClosed };
enum class Deadline { kNone, kHandshake, kIdle, kRequest, kWrite, kExpiry, kHeartbeat, kLinger };

// One client connection over plain TCP or TLS. The callback of a pending operation holds a
// shared_ptr to the session, which keeps it alive while work is outstanding. reading_ and writing_
// allow one read and one write at a time. A callback may run after the connection has closed,
// which phase_ tells it.
template <class Stream>
class Session final : public Connection, public Conn, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // args are the stream's further constructor arguments, the TLS context when there is one. With a
  // header limit of 8192 the buffer may grow to 8192 + 1024 = 9216 bytes.
  template <class... Args>
  Session(Shared& sh, Context& ctx, tcp::socket socket, Args&&... args)
      : sh_(sh), ctx_(ctx), stream_(std::move(socket), std::forward<Args>(args)...),
        timer_(Socket(stream_).get_executor()), buffer_(sh.options.limits.maxHeaderBytes + kReadChunk) {}

  // Only a server being torn down destroys a connection that is not closed.
  ~Session() override {
    if (x_) x_->End(CloseReason::kStopping);
    // Close() has already done both for a closed session; the test keeps the connection from being
    // counted out twice.
    if (phase_ != Phase::kClosed) {
      ctx_.Remove(this);
      sh_.ConnectionClosed();
    }
  }

  // Must run on a session owned by a shared_ptr, hence not from the constructor. It registers
  // before reading the stop flag, so a stop that sets the flag and then walks the list reaches
  // this connection one way or the other.
  void Start() {
    ctx_.Add(this, this->weak_from_this());
    stopping_ = sh_.stopping.load();
    beast::error_code ec;
    Socket(stream_).set_option(tcp::no_delay(true), ec);
    peer_ = PeerOf(Socket(stream_), kTls);
    if constexpr (kTls) {
      phase_ = Phase::kHandshake;
      SetDeadline(Clock::now() + sh_.options.limits.handshakeTimeout, Deadline::kHandshake);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->Close(CloseReason::kPeerGone);
        self->Next();
      });
    } else {
      Next();
    }
  }

  // Posted because the caller may be on another thread and the session's own fields have no lock.
  void PostBeginStop() override {
    asio::post(Socket(stream_).get_executor(), [self = this->shared_from_this()] { self->BeginStop(); });
  }
  void PostCut() override {
    asio::post(Socket(stream_).get_executor(), [self = this->shared_from_this()] { self->Close(CloseReason::kStopping); });
  }

  // Each phase stops differently: a connection with no request under way closes at once, a
  // deferred request is answered 503, a stream is ended after its queued bytes. A pool job is left
  // to finish, and stopping_ makes AppendHead announce the close.
  void BeginStop() {
    stopping_ = true;
    switch (phase_) {
      case Phase::kHandshake:
      case Phase::kIdle:
        return Close(CloseReason::kStopping);
      case Phase::kHeld:
        if (cur_.kind == Handler::Kind::kDeferred && x_) {
          bool answer = false;
          {
            std::lock_guard lock(x_->mu);
            // Moving kWaiting to kResponded under the mutex claims the answer; if a handler has
            // claimed it first, its answer goes out instead.
            if (x_->state == Exchange::State::kWaiting) {
              x_->state = Exchange::State::kResponded;
              answer = true;
            }
          }
          endReason_ = CloseReason::kStopping;
          if (answer) WriteResponse(ErrorResponse(status::kServiceUnavailable, "unavailable", "the server is stopping"));
        }
        return;
      case Phase::kStreaming:
        endReason_ = CloseReason::kStopping;
        if (x_) {
          std::lock_guard lock(x_->mu);
          x_->endRequested = true;
        }
        return Flush();
      default:
        return;  // reading, handling or lingering: finishes on its own, and closes
    }
  }

  // Conn: called with the exchange's mutex held, from any thread.
  void PostDeliver(std::shared_ptr<Exchange> x, Response response) override {
    // Null once the session is being destroyed. The work is posted, not called, because Deliver()
    // locks the exchange's mutex, which the caller already holds.
    auto self = this->weak_from_this().lock();
    if (!self) return;
    asio::post(Socket(stream_).get_executor(), [self, x = std::move(x), r = std::move(response)]() mutable {
      self->Deliver(x, std::move(r));
    });
  }
  void PostFlush(std::shared_ptr<Exchange> x) override {
    auto self = this->weak_from_this().lock();
    if (!self) return;
    asio::post(Socket(stream_).get_executor(), [self, x = std::move(x)] {
      // A flush posted for an earlier exchange is dropped once the connection has moved on.
      if (x == self->x_) self->Flush();
    });
  }
  void PostArm(std::shared_ptr<Exchange> x) override {
    auto self = this->weak_from_this().lock();
    if (!self) return;
    asio::post(Socket(stream_).get_executor(), [self, x = std::move(x)] { self->Arm(x); });
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  // What is known of the request at hand; it outlives the parser and the Request, since Finished()
  // logs and counts from it.
  struct Current {
    uint64_t id = 0;
    std::string method;
    std::string path;
    const Route* route = nullptr;
    Handler::Kind kind = Handler::Kind::kInline;
    Clock::time_point start;
    bool keepAlive = false;
    bool head = false;
    unsigned version = 11;
    unsigned status = 0;
    uint64_t bytes = 0;
  };

  const Limits& limits() const { return sh_.options.limits; }

  // ---- deadlines: one timer per connection, re-armed only when a deadline comes earlier.

  void SetDeadline(Clock::time_point at, Deadline kind) {
    deadline_ = at;
    deadlineKind_ = kind;
    // A timer due sooner is left running. If it is set for second 5 and the deadline moves to
    // second 60, OnTimer wakes at 5, sees that it is early and re-arms for 60; moving a deadline
    // back thus costs no timer call.
    if (timerArmed_ && timerAt_ <= at) return;
    timerArmed_ = true;
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) { self->OnTimer(ec); });
  }
  // The timer itself keeps running; OnTimer finds kNone and does nothing.
  void ClearDeadline() { deadlineKind_ = Deadline::kNone; }

  void OnTimer(beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // re-armed earlier, or closed
    timerArmed_ = false;
    if (phase_ == Phase::kClosed || deadlineKind_ == Deadline::kNone) return;
    if (Clock::now() < deadline_) return SetDeadline(deadline_, deadlineKind_);
    const Deadline kind = deadlineKind_;
    // Cleared before acting, because the action may set a deadline of its own.
    deadlineKind_ = Deadline::kNone;
    switch (kind) {
      case Deadline::kExpiry:
        return Expire();
      case Deadline::kHeartbeat:
        return Heartbeat();
      case Deadline::kWrite:
        return Close(CloseReason::kWriteFailed);
      case Deadline::kRequest:
        // Plain TCP can still answer: cancelling makes the pending read fail. With no read pending
        // nothing would call back, so the connection closes here; TLS closes without an answer.
        if constexpr (!kTls) {
          // The read under way ends with an error; FailRead then answers 408.
          timedOut_ = true;
          beast::error_code ec;
          Socket(stream_).cancel(ec);
          if (!ec && reading_) return;
        }
        return Close(CloseReason::kPeerGone);
      default:
        return Close(stopping_ ? CloseReason::kStopping : CloseReason::kPeerGone);
    }
  }

  // ---- reading requests

  // After an answer (or at the start): the next request, from the buffer or the socket.
  void Next() {
    if (stopping_) return LingerClose();
    phase_ = Phase::kIdle;
    SetDeadline(Clock::now() + limits().idleTimeout, Deadline::kIdle);
    // The read begun by Hold() may still be pending, and a second must not overlap it; OnBytes
    // then sees kIdle and starts the request.
    if (reading_) return;  // the bytes being waited for are the next request's
    // Pipelined bytes are already here, and the socket might stay silent after them.
    if (buffer_.size() > 0) return ReadRequest();
    WaitBytes();
  }

  // Waits for bytes: the next request's first ones, or, while a request is held, the client
  // closing (its pipelined requests wait in the buffer).
  void WaitBytes() {
    if (reading_ || phase_ == Phase::kClosed) return;
    const size_t room = buffer_.max_size() - buffer_.size();
    // A held request with more pipelined behind it than one header may hold: too much.
    if (room == 0) return Close(CloseReason::kPeerGone);
    reading_ = true;
    Stream& s = stream_;
    s.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                      [self = this->shared_from_this()](beast::error_code ec, size_t n) { self->OnBytes(ec, n); });
  }

  // Acts on the phase at completion, not the one in which the read began, since a held request may
  // have been answered meanwhile.
  void OnBytes(beast::error_code ec, size_t n) {
    reading_ = false;
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close(phase_ == Phase::kLinger ? endReason_ : CloseReason::kPeerGone);
    buffer_.commit(n);
    switch (phase_) {
      case Phase::kIdle:
        return ReadRequest();
      case Phase::kLinger:
        buffer_.consume(buffer_.size());
        return WaitBytes();
      case Phase::kStreaming:
        buffer_.consume(buffer_.size());  // nothing is read on a stream: dropped
        return WaitBytes();
      default:
        return WaitBytes();  // held or handling: keep it for later
    }
  }

  void ReadRequest() {
    phase_ = Phase::kReading;
    cur_ = Current{};
    forceClose_ = false;
    cur_.start = Clock::now();
    cur_.id = sh_.nextId.fetch_add(1, std::memory_order_relaxed);
    // One deadline covers header and body together; reading the body sets no new one.
    SetDeadline(cur_.start + limits().requestTimeout, Deadline::kRequest);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(limits().maxHeaderBytes, UINT32_MAX)));
    // No limit yet (boost::none would refuse every body): each route's is set once routed.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    reading_ = true;
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->reading_ = false;
      self->OnHeader(ec);
    });
  }

  // Decides what the header alone allows before reading on, from target length to media type; the
  // first failed test sends its error through Refuse().
  void OnHeader(beast::error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return FailRead(ec);
    const auto& msg = parser_->get();
    cur_.method = std::string(msg.method_string());
    cur_.version = msg.version();
    cur_.head = msg.method() == bhttp::verb::head;
    const std::string_view target(msg.target().data(), msg.target().size());
    // Logged if the target is refused before decoding; capped so that a huge target can't fill the
    // log.
    cur_.path = std::string(target.substr(0, std::min<size_t>(target.size(), 256)));
    if (target.size() > limits().maxTargetBytes) {
      return Refuse(ErrorResponse(status::kUriTooLong, "uri too long", "the target is longer than allowed"));
    }
    auto [rawPath, rawQuery] = SplitTarget(target);
    auto path = DecodePath(rawPath);
    if (!path.ok()) return Refuse(ErrorResponse(status::kBadRequest, "bad request", path.error().Message()));
    cur_.path = path->path;
    auto query = ParseQuery(rawQuery, limits().maxQueryParams);
    if (!query.ok()) return Refuse(ErrorResponse(status::kBadRequest, "bad request", query.error().Message()));
    Match match = sh_.router->Find(cur_.method, path->segments);
    if (match.kind == Match::Kind::kNotFound) {
      return Refuse(ErrorResponse(status::kNotFound, "not found", "no such resource"), true);
    }
    if (match.kind == Match::Kind::kMethodNotAllowed) {
      return Refuse(ErrorResponse(status::kMethodNotAllowed, "method not allowed", "allowed: " + match.allow)
                        .Header("Allow", match.allow),
                    true);
    }
    cur_.route = match.route;
    cur_.kind = match.route->handler.kind();
    const RouteOptions& opts = match.route->options;
    const size_t limit = opts.maxBodyBytes ? opts.maxBodyBytes : limits().defaultMaxBodyBytes;
    const bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    // Catches a declared length early. A chunked body declares none and is stopped by body_limit
    // while it is read, which FailRead turns into the same status.
    if (parser_->content_length().value_or(0) > limit) {
      return Refuse(ErrorResponse(status::kPayloadTooLarge, "payload too large",
                                  "the body is larger than " + std::to_string(limit) + " bytes"));
    }
    if (hasBody && !opts.contentTypes.empty()) {
      auto it = msg.find(bhttp::field::content_type);
      const std::string_view type = it == msg.end() ? std::string_view() : MediaType({it->value().data(), it->value().size()});
      bool ok = false;
      for (const auto& t : opts.contentTypes) ok = ok || EqualsIgnoreCase(t, type);
      if (!ok) return Refuse(ErrorResponse(status::kUnsupportedMediaType, "unsupported media type", std::string(type)));
    }
    decoded_ = std::move(*path);
    query_ = std::move(*query);
    params_ = std::move(match.params);
    if (parser_->is_done()) return Dispatch();
    parser_->body_limit(limit);
    // Such a client holds its body back until told to go on. The go-ahead comes after all the
    // checks, so a request that fails one gets its error instead.
    auto expect = msg.find(bhttp::field::expect);
    if (expect != msg.end() && EqualsIgnoreCase({expect->value().data(), expect->value().size()}, "100-continue")) {
      reading_ = true;  // no other read runs meanwhile
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](beast::error_code ec, size_t) {
                          self->reading_ = false;
                          if (ec) return self->Close(CloseReason::kPeerGone);
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    reading_ = true;
    bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->reading_ = false;
      if (self->phase_ == Phase::kClosed) return;
      if (ec) return self->FailRead(ec);
      self->Dispatch();
    });
  }

  // Answers what the client can still be told and closes otherwise. "-" takes the method's place
  // in the log when the header never got that far.
  void FailRead(beast::error_code ec) {
    if (timedOut_) {
      if (cur_.method.empty()) cur_.method = "-";
      return Refuse(ErrorResponse(status::kRequestTimeout, "request timeout", "the request was not sent in time"));
    }
    const unsigned status = StatusForReadError(ec);
    if (status == 0) return Close(CloseReason::kPeerGone);
    std::string detail = ec.message();
    if (status == status::kPayloadTooLarge) detail = "the body is larger than allowed";
    if (status == status::kHeaderFieldsTooLarge) detail = "the request header is larger than allowed";
    if (cur_.method.empty()) cur_.method = "-";
    const char* error = status == status::kBadRequest          ? "bad request"
                        : status == status::kPayloadTooLarge ? "payload too large"
                                                             : "header too large";
    Refuse(ErrorResponse(status, error, detail));
  }

  // Answers an error of the server's own and closes after it; with `mayKeep`, a request that
  // had no body to skip keeps its connection.
  void Refuse(Response response, bool mayKeep = false) {
    // Keeping the connection needs a finished parser, read before it is reset: unread body bytes
    // would be taken for the next request. So a GET for an unknown path may keep its connection, a
    // POST with a body may not.
    cur_.keepAlive = mayKeep && parser_ && parser_->is_done() && parser_->get().keep_alive();
    forceClose_ = !cur_.keepAlive;
    parser_.reset();
    WriteResponse(std::move(response));
  }

  // ---- handling

  void Dispatch() {
    phase_ = Phase::kHandling;
    ClearDeadline();
    Request::Message msg = parser_->release();
    parser_.reset();
    cur_.keepAlive = msg.keep_alive() && !stopping_;
    Request req(std::move(msg), std::move(decoded_), std::move(query_), peer_, cur_.id);
    req.SetRoute(cur_.route->pattern, std::move(params_));
    req.SetReceived(cur_.start);
    // Gives memory back when a large request grew the buffer past 4096 bytes and nothing pipelined
    // is left in it.
    if (buffer_.size() == 0 && buffer_.capacity() > 4 * kReadChunk) buffer_.shrink_to_fit();
    const Handler& h = cur_.route->handler;
    switch (h.kind()) {
      case Handler::Kind::kInline:
        return WriteResponse(RunSync(h.sync(), req));
      case Handler::Kind::kPool:
        return Submit(h, std::move(req));
      case Handler::Kind::kDeferred:
        return Defer(h, req);
    }
  }

  // Any exception becomes a plain 500, with none of its text shown to the client.
  static Response RunSync(const Handler::SyncFn& fn, const Request& req) {
    try {
      return fn(req);
    } catch (...) {
      return ErrorResponse(status::kInternalError, "internal error");
    }
  }

  void Submit(const Handler& h, Request req) {
    x_ = std::make_shared<Exchange>(this);
    std::function<void()> job = [fn = h.sync(), req = std::make_shared<Request>(std::move(req)), r = Responder(x_)] {
      r.Send(RunSync(fn, *req));
    };
    if (!h.pool()->TrySubmit(job)) {
      {
        // Claims the exchange for the 503 before the job, and the Responder in it, is released.
        std::lock_guard lock(x_->mu);
        x_->state = Exchange::State::kResponded;
      }
      job = nullptr;
      return WriteResponse(ErrorResponse(status::kServiceUnavailable, "unavailable", "the server is busy"));
    }
    // The job may have finished already. Its answer is posted to this executor, so Deliver() still
    // finds kHeld set.
    Hold();
  }

  void Defer(const Handler& h, const Request& req) {
    x_ = std::make_shared<Exchange>(this);
    Hold();
    auto x = x_;
    try {
      h.deferred()(req, Responder(x));
    } catch (...) {
      Responder(x).Send(ErrorResponse(status::kInternalError, "internal error"));
    }
  }

  // Parks the request until its answer arrives. heldCounted_ makes ReleaseExchange take the count
  // down once; the read keeps watch for the client leaving.
  void Hold() {
    phase_ = Phase::kHeld;
    if (sh_.held) sh_.held->Add(1);
    heldCounted_ = true;
    WaitBytes();
  }

  // Takes the expiry over from the exchange; one that is answered, or no longer current, sets
  // none.
  void Arm(const std::shared_ptr<Exchange>& x) {
    if (x != x_ || phase_ != Phase::kHeld || writing_) return;
    std::optional<Clock::time_point> at;
    {
      std::lock_guard lock(x->mu);
      if (x->state == Exchange::State::kWaiting) at = x->expiry;
    }
    if (at) SetDeadline(*at, Deadline::kExpiry);
  }

  void Expire() {
    if (!x_ || phase_ != Phase::kHeld) return;
    std::optional<Response> fallback;
    {
      std::lock_guard lock(x_->mu);
      // The handler was quicker, or there is nothing to answer with. Otherwise the claim below
      // makes the fallback the one answer.
      if (x_->state != Exchange::State::kWaiting || !x_->fallback) return;
      x_->state = Exchange::State::kResponded;
      fallback = std::move(x_->fallback);
      x_->fallback.reset();
    }
    endReason_ = CloseReason::kExpired;
    WriteResponse(std::move(*fallback));
  }

  void Deliver(const std::shared_ptr<Exchange>& x, Response response) {
    // Late answers end here: the exchange has been replaced, or its fallback or stop answer is
    // already being written.
    if (x != x_ || phase_ != Phase::kHeld || writing_) return;
    Exchange::State state;
    {
      std::lock_guard lock(x->mu);
      state = x->state;
    }
    if (state == Exchange::State::kStreaming) return WriteStreamHead(std::move(response));
    if (state == Exchange::State::kResponded) WriteResponse(std::move(response));
  }

  // ---- writing answers

  void AppendHead(const Response& r, bool stream) {
    const unsigned status = r.Status();
    head_.clear();
    head_ += "HTTP/1.1 ";
    head_ += std::to_string(status);
    head_ += ' ';
    head_ += StatusText(status);
    head_ += kCrLf;
    head_ += DateLine();
    head_ += r.HeaderBlock();
    if (stream) {
      // HTTP/1.0 knows no chunks, so there the close marks the stream's end.
      if (cur_.version >= 11) head_ += "Transfer-Encoding: chunked\r\n";
    } else if (!NoBodyStatus(status)) {
      head_ += "Content-Length: ";
      head_ += std::to_string(r.BodySize());
      head_ += kCrLf;
    }
    const bool keep = cur_.keepAlive && !forceClose_ && !stopping_ && !stream;
    if (!keep) {
      head_ += "Connection: close\r\n";
    } else if (cur_.version < 11) {
      // HTTP/1.1 keeps connections open by default; 1.0 has to be told.
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += kCrLf;
    // OnWritten() acts on this value, so what is done matches the header sent.
    cur_.keepAlive = keep;
    cur_.status = status;
  }

  void WriteResponse(Response r) {
    if (phase_ == Phase::kClosed) return;
    AppendHead(r, false);
    body_.reset();
    if (!cur_.head && !NoBodyStatus(r.Status())) body_ = r.Body();
    cur_.bytes = body_ ? body_->size() : 0;
    writing_ = true;
    SetDeadline(Clock::now() + limits().writeTimeout, Deadline::kWrite);
    // The write refers to head_ and *body_ without copying them, so both are members left
    // untouched until OnWritten().
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), body_ ? asio::buffer(*body_) : asio::const_buffer()};
    asio::async_write(stream_, bufs, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->OnWritten(ec);
    });
  }

  void OnWritten(beast::error_code ec) {
    writing_ = false;
    body_.reset();
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close(CloseReason::kWriteFailed);
    // Must come before Next(), which may start a request and overwrite cur_.
    Finished();
    if (!cur_.keepAlive) return LingerClose();
    Next();
  }

  // The exchange is answered: log, count, let go of it.
  void Finished() {
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - cur_.start);
    const std::string_view route = cur_.route ? std::string_view(cur_.route->pattern) : std::string_view();
    if (sh_.requests) {
      // Unrouted requests share the labels "none" and "other", so paths and methods made up by
      // clients add no new series. latency has no test of its own and must be set whenever
      // requests is.
      sh_.requests->WithLabels({route.empty() ? "none" : route, cur_.route ? std::string_view(cur_.method) : "other",
                                std::to_string(cur_.status)})
          .Inc();
      sh_.latency->WithLabels({route.empty() ? "none" : route}).Observe(std::chrono::duration<double>(took).count());
    }
    if (sh_.options.accessLog) {
      AccessRecord rec;
      rec.id = cur_.id;
      rec.method = cur_.method;
      rec.path = cur_.path;
      rec.route = route;
      rec.status = cur_.status;
      rec.bytes = cur_.bytes;
      rec.duration = took;
      rec.client = &peer_;
      // An exception from the callback must not skip ReleaseExchange below.
      try {
        sh_.options.accessLog(rec);
      } catch (...) {
      }
    }
    ReleaseExchange(endReason_);
  }

  // reason is passed by value because endReason_, which Finished() passes, is reset here for the
  // next request.
  void ReleaseExchange(CloseReason reason) {
    if (heldCounted_ && sh_.held) sh_.held->Add(-1);
    heldCounted_ = false;
    endReason_ = CloseReason::kCompleted;
    if (!x_) return;
    // Emptied before End(), so that work posted for this exchange no longer matches x_.
    auto x = std::move(x_);
    x->End(reason);
  }

  // ---- streams

  void WriteStreamHead(Response head) {
    // From here on Flush() is allowed, but writing_ holds it back until the head is out;
    // OnStreamWritten then sends what has gathered.
    phase_ = Phase::kStreaming;
    AppendHead(head, true);
    writing_ = true;
    SetDeadline(Clock::now() + limits().writeTimeout, Deadline::kWrite);
    asio::async_write(stream_, asio::buffer(head_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->OnStreamWritten(ec);
    });
  }

  void OnStreamWritten(beast::error_code ec) {
    writing_ = false;
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close(CloseReason::kWriteFailed);
    if (streamEnded_) {
      Finished();
      return LingerClose();
    }
    Flush();
  }

  void Flush() {
    if (writing_ || phase_ != Phase::kStreaming || !x_) return;
    bool end = false, overflow = false;
    out_.clear();
    {
      std::lock_guard lock(x_->mu);
      x_->flushPosted = false;
      overflow = x_->overflowed;
      // The swap takes all waiting bytes at once and leaves the emptied string, with its storage,
      // for new ones. The end flag is read under the same lock, so data added before the end isn't
      // left behind.
      out_.swap(x_->pending);
      end = x_->endRequested;
    }
    if (overflow) return Close(CloseReason::kOverflow);
    if (out_.empty() && !end) {
      const auto every = x_->options.heartbeat;
      if (every.count() > 0) {
        SetDeadline(Clock::now() + every, Deadline::kHeartbeat);
      } else {
        ClearDeadline();
      }
      return;
    }
    const bool chunked = cur_.version >= 11;
    chunkHead_.clear();
    // 26 bytes go out as "1a\r\n", the bytes and "\r\n". Empty data gets no chunk, because a chunk
    // of size zero ends the body.
    if (!out_.empty() && chunked) {
      char hex[20];
      const int n = std::snprintf(hex, sizeof hex, "%zx\r\n", out_.size());
      chunkHead_.assign(hex, static_cast<size_t>(n));
    }
    cur_.bytes += out_.size();
    std::array<asio::const_buffer, 4> bufs{
        asio::buffer(chunkHead_), asio::buffer(out_),
        asio::buffer(!out_.empty() && chunked ? kCrLf : std::string_view()),
        asio::buffer(end && chunked ? kLastChunk : std::string_view())};
    streamEnded_ = end;
    writing_ = true;
    SetDeadline(Clock::now() + limits().writeTimeout, Deadline::kWrite);
    asio::async_write(stream_, bufs, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->OnStreamWritten(ec);
    });
  }

  void Heartbeat() {
    if (phase_ != Phase::kStreaming || !x_) return;
    {
      std::lock_guard lock(x_->mu);
      // Goes through pending like other data, so it keeps its place; one that would pass the limit
      // is left out.
      if (x_->pending.size() + x_->options.heartbeatBytes.size() <= x_->options.maxBufferedBytes) {
        x_->pending += x_->options.heartbeatBytes;
      }
    }
    Flush();
  }

  // ---- closing

  // Closes after an answer: stops sending, then reads (and drops) what the client still
  // sends for a moment, so that the answer is not lost to a reset.
  void LingerClose() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kLinger;
    beast::error_code ec;
    // Shuts the sending side only, so the client sees the end while its own bytes can still be
    // read.
    Socket(stream_).shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close(CloseReason::kCompleted);
    // Set once and not extended by arriving bytes, so a client that keeps sending is cut after
    // 1000 ms.
    SetDeadline(Clock::now() + kLinger, Deadline::kLinger);
    buffer_.consume(buffer_.size());
    WaitBytes();
  }

  void Close(CloseReason reason) {
    if (phase_ == Phase::kClosed) return;
    const Phase was = phase_;
    // Set first: callbacks of the operations aborted below find kClosed and return, and a second
    // Close() does nothing.
    phase_ = Phase::kClosed;
    beast::error_code ec;
    Socket(stream_).shutdown(tcp::socket::shutdown_both, ec);
    Socket(stream_).close(ec);
    timer_.cancel();
    // A stream cut short is still logged and counted with its status; other requests cut off are
    // only released.
    if (was == Phase::kStreaming && x_) {
      cur_.status = cur_.status ? cur_.status : 200;
      const auto r = reason;
      endReason_ = r;
      Finished();
    } else {
      ReleaseExchange(reason);
    }
    // Leaves the list before reporting closed, since the report may wake whoever waits to tear
    // down; neither object is used afterwards.
    ctx_.Remove(this);
    sh_.ConnectionClosed();
  }

  // Both must outlive the session: even its destructor may use them.
  Shared& sh_;
  Context& ctx_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Peer peer_;
  Phase phase_ = Phase::kIdle;
  bool stopping_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool forceClose_ = false;
  bool timedOut_ = false;  // the request's read time-out passed
  bool heldCounted_ = false;
  bool streamEnded_ = false;

  Current cur_;
  DecodedPath decoded_;
  QueryParams query_;
  PathParams params_;
  std::shared_ptr<Exchange> x_;
  CloseReason endReason_ = CloseReason::kCompleted;

  // Buffers of the write under way; they must not change while writing_ is set.
  std::string head_;
  std::shared_ptr<const std::string> body_;
  std::string out_;
  std::string chunkHead_;

  Clock::time_point deadline_{};
  Deadline deadlineKind_ = Deadline::kNone;
  bool timerArmed_ = false;
  Clock::time_point timerAt_{};
};

}  // namespace

// No pointer is kept here: the session lives on through its own pending callbacks, and ends when
// none is left.
void StartConnection(Shared& shared, Context& ctx, tcp::socket socket) {
  if (shared.tls) {
    std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(shared, ctx, std::move(socket), *shared.tls)->Start();
  } else {
    std::make_shared<Session<tcp::socket>>(shared, ctx, std::move(socket))->Start();
  }
}

}  // namespace http::detail
