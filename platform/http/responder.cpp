/*
 * Lets a thread answer a held request or feed its stream without touching the socket. Handles
 * share one Exchange, whose mutex guards its state: it goes from kWaiting to kResponded or
 * kStreaming, and End makes it kEnded. Each answering call checks that state, records its change
 * and posts the work to the connection while still holding the mutex, so a posting call must not
 * run code inline that locks it again. After End the connection pointer is null and later calls do
 * nothing or return false.
 */
#include "platform/http/responder.h"

#include "platform/http/exchange.h"

namespace http {

std::string_view CloseReasonText(CloseReason reason) {
  switch (reason) {
    case CloseReason::kCompleted: return "completed";
    case CloseReason::kExpired: return "expired";
    case CloseReason::kPeerGone: return "peer gone";
    case CloseReason::kStopping: return "server stopping";
    case CloseReason::kOverflow: return "client too slow";
    case CloseReason::kWriteFailed: return "write failed";
  }
  return "unknown";
}

namespace detail {

// The first reason wins; a later call finds closedWith set and returns, which is what makes the
// callback run once.
void Exchange::End(CloseReason reason) {
  std::function<void(CloseReason)> fn;
  {
    std::lock_guard lock(mu);
    if (closedWith) return;
    closedWith = reason;
    conn_ = nullptr;
    state = State::kEnded;
    pending.clear();
    fallback.reset();
    // Taken out under the lock but run after it is released, so the callback may call Done() or
    // Write() on the same exchange without deadlocking on mu.
    fn = std::move(onClose);
    onClose = nullptr;
  }
  if (fn) fn(reason);
}

void Exchange::Abandoned() {
  std::lock_guard lock(mu);
  if (!conn_) return;
  // With a fallback set nothing is posted here: the armed expiry is left to answer.
  if (state == State::kWaiting && !fallback) {
    state = State::kResponded;
    conn_->PostDeliver(shared_from_this(),
                       ErrorResponse(status::kInternalError, "internal error", "the request was dropped unanswered"));
  } else if (state == State::kStreaming && !endRequested) {
    endRequested = true;
    if (!flushPosted) {
      flushPosted = true;
      conn_->PostFlush(shared_from_this());
    }
  }
}

}  // namespace detail

Handle::Handle(std::shared_ptr<detail::Exchange> x) : x_(std::move(x)) {
  // Counted apart from the shared_ptr, whose use count also includes references passed along with
  // posted work.
  if (x_) x_->handles.fetch_add(1, std::memory_order_relaxed);
}

Handle::Handle(const Handle& other) : Handle(other.x_) {}

Handle& Handle::operator=(const Handle& other) {
  if (this != &other) {
    // The swap leaves the old exchange in copy, whose destructor drops its count; assigning x_
    // directly would leave both counts wrong.
    Handle copy(other);
    std::swap(x_, copy.x_);
  }
  return *this;
}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    // Takes over the current exchange and gives up its count at the end of the block, which may
    // call Abandoned().
    Handle old(std::move(*this));
    x_ = std::move(other.x_);
  }
  return *this;
}

Handle::~Handle() {
  if (x_ && x_->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) x_->Abandoned();
}

void Handle::OnClose(std::function<void(CloseReason)> fn) const {
  if (!x_ || !fn) return;
  std::optional<CloseReason> ended;
  {
    std::lock_guard lock(x_->mu);
    if (x_->closedWith) {
      ended = x_->closedWith;
    } else {
      // There is one slot, so a later registration replaces an earlier one.
      x_->onClose = std::move(fn);
    }
  }
  if (ended) fn(*ended);
}

bool Handle::Done() const {
  if (!x_) return true;
  std::lock_guard lock(x_->mu);
  return x_->state == detail::Exchange::State::kEnded || x_->state == detail::Exchange::State::kResponded ||
         x_->endRequested;
}

bool Stream::Write(std::string_view bytes) const {
  if (!x_) return false;
  std::lock_guard lock(x_->mu);
  if (x_->state != detail::Exchange::State::kStreaming || !x_->conn_ || x_->endRequested || x_->overflowed) {
    return false;
  }
  // With the default limit of 262144 bytes, 262000 queued plus 144 still fits; one byte more
  // overflows.
  if (x_->pending.size() + bytes.size() > x_->options.maxBufferedBytes) {
    x_->overflowed = true;
    x_->pending.clear();
  } else {
    x_->pending.append(bytes);
  }
  // One posted flush serves many writes: while the flag is set, further bytes only join pending.
  // An overflow posts too, so that the connection gets to act on it.
  if (!x_->flushPosted) {
    x_->flushPosted = true;
    x_->conn_->PostFlush(x_->shared_from_this());
  }
  return !x_->overflowed;
}

void Stream::Close() const {
  if (!x_) return;
  std::lock_guard lock(x_->mu);
  if (x_->state != detail::Exchange::State::kStreaming || !x_->conn_ || x_->endRequested) return;
  // Bytes in pending stay queued; only new writes are turned away from here on.
  x_->endRequested = true;
  if (!x_->flushPosted) {
    x_->flushPosted = true;
    x_->conn_->PostFlush(x_->shared_from_this());
  }
}

bool Stream::Open() const {
  if (!x_) return false;
  std::lock_guard lock(x_->mu);
  return x_->state == detail::Exchange::State::kStreaming && x_->conn_ && !x_->endRequested && !x_->overflowed;
}

bool Responder::Send(Response response) const {
  if (!x_) return false;
  std::lock_guard lock(x_->mu);
  if (x_->state != detail::Exchange::State::kWaiting || !x_->conn_) return false;
  // Checked and changed under one lock, so of two threads answering at once exactly one gets true.
  x_->state = detail::Exchange::State::kResponded;
  x_->fallback.reset();
  x_->conn_->PostDeliver(x_->shared_from_this(), std::move(response));
  return true;
}

Stream Responder::StartStream(Response head, StreamOptions options) const {
  if (!x_) return Stream();
  std::lock_guard lock(x_->mu);
  if (x_->state != detail::Exchange::State::kWaiting || !x_->conn_) return Stream();
  x_->state = detail::Exchange::State::kStreaming;
  x_->options = std::move(options);
  x_->fallback.reset();
  x_->conn_->PostDeliver(x_->shared_from_this(), std::move(head));
  return Stream(x_);
}

void Responder::ExpireAfter(std::chrono::milliseconds after, Response fallback) const {
  if (!x_) return;
  std::lock_guard lock(x_->mu);
  if (x_->state != detail::Exchange::State::kWaiting || !x_->conn_) return;
  // The deadline counts from this call; calling again while still waiting replaces both deadline
  // and fallback.
  x_->expiry = std::chrono::steady_clock::now() + after;
  x_->fallback = std::move(fallback);
  x_->conn_->PostArm(x_->shared_from_this());
}

}  // namespace http
