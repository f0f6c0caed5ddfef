// Deferred and streaming answers: a request held open and answered later, from any thread.
//
// A deferred handler (Handler::Deferred, router.h) gets a Responder instead of returning a
// Response. With it, any thread may later:
//   - Send(response): answer once (a long-poll completed when its event comes);
//   - StartStream(head): answer with a head and then a body written piece by piece
//     (server-sent events; sse.h formats them), ended by Stream::Close;
//   - ExpireAfter(d, fallback): bound the hold: `fallback` (say, 204) is sent if nothing else
//     was by then.
// While a request is held the connection costs no thread: the server watches the socket, so
// a client that goes away ends the exchange at once.
//
// OnClose(fn): fn(reason) runs exactly once when the exchange ends, whatever ended it: the
// answer or the stream fully written (kCompleted), the hold expired (kExpired), the client
// gone (kPeerGone), the server stopping (kStopping), a stream whose client does not read
// falling more than StreamOptions::maxBufferedBytes behind (kOverflow: dropped, never
// buffered without bound), a write that failed or timed out (kWriteFailed). It runs on the
// connection's I/O thread — never inside Send/Write/Close, so a caller may hold its own lock
// while calling those — or, when registered after the end, at once on the registering thread.
// It must be quick and must not block.
//
// Responder and Stream are handles to one shared exchange; copies are cheap. When the last
// handle of an exchange goes: a request never answered gets 500 (or, when ExpireAfter was
// called, its fallback when the time comes), an open stream is closed.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace http {

namespace detail {
class Exchange;
}

enum class CloseReason { kCompleted, kExpired, kPeerGone, kStopping, kOverflow, kWriteFailed };
std::string_view CloseReasonText(CloseReason reason);

struct StreamOptions {
  // How often `heartbeat` is written while nothing else is (0: never). A dead peer is found by
  // the failing or stalling write.
  std::chrono::milliseconds heartbeat{15000};
  std::string heartbeatBytes = ":\n\n";  // an event-stream comment
  // Bytes a stream may hold not yet written to the socket; past that it is dropped.
  size_t maxBufferedBytes = 256 * 1024;
};

class Handle {
 public:
  // Calls `fn` once when the exchange ends (see above).
  void OnClose(std::function<void(CloseReason)> fn) const;
  // True once the exchange has ended or was answered.
  bool Done() const;

 protected:
  Handle() = default;
  explicit Handle(std::shared_ptr<detail::Exchange> x);
  Handle(const Handle& other);
  Handle& operator=(const Handle& other);
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&& other) noexcept;
  ~Handle();
  std::shared_ptr<detail::Exchange> x_;
};

class Stream : public Handle {
 public:
  Stream() = default;
  // Queues bytes for the body. False when the stream is closed, or when these bytes would put
  // it over its buffer limit (the stream is then dropped with kOverflow).
  bool Write(std::string_view bytes) const;
  // Ends the body once what is queued has been written; the connection then closes.
  void Close() const;
  // True while writes are accepted.
  bool Open() const;

 private:
  friend class Responder;
  explicit Stream(std::shared_ptr<detail::Exchange> x) : Handle(std::move(x)) {}
};

class Responder : public Handle {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<detail::Exchange> x) : Handle(std::move(x)) {}

  // Answers the request. False when it was already answered or has ended.
  bool Send(Response response) const;
  // Answers with `head` (status and headers; its body is ignored) and a body written through
  // the Stream returned. A closed Stream when the request was already answered or has ended.
  Stream StartStream(Response head, StreamOptions options = {}) const;
  // Sends `fallback` if the request is still unanswered after `after`.
  void ExpireAfter(std::chrono::milliseconds after, Response fallback) const;
};

}  // namespace http
