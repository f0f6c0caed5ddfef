// Internal to the HTTP layer: the state one held request shares between its Responder/Stream
// handles (any thread) and its connection (the I/O thread). Not part of the interface.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/responder.h"

namespace http::detail {

class Exchange;

// What an exchange asks of its connection. Each call is made with the exchange's mutex held
// and only posts work to the connection's I/O thread.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void PostDeliver(std::shared_ptr<Exchange> x, Response response) = 0;
  virtual void PostFlush(std::shared_ptr<Exchange> x) = 0;
  virtual void PostArm(std::shared_ptr<Exchange> x) = 0;
};

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  enum class State { kWaiting, kResponded, kStreaming, kEnded };

  explicit Exchange(Conn* conn) : conn_(conn) {}

  std::mutex mu;
  // Guarded by mu.
  Conn* conn_;  // null once the connection has let go of the exchange
  State state = State::kWaiting;
  StreamOptions options;
  std::string pending;         // stream bytes not yet taken by the connection
  bool flushPosted = false;
  bool endRequested = false;   // Stream::Close: end once pending is written
  bool overflowed = false;
  std::optional<std::chrono::steady_clock::time_point> expiry;
  std::optional<Response> fallback;
  std::function<void(CloseReason)> onClose;
  std::optional<CloseReason> closedWith;

  std::atomic<int> handles{0};

  // Called on the I/O thread when the exchange ends: lets go of the connection and runs the
  // on-close callback.
  void End(CloseReason reason);
  // The last handle went.
  void Abandoned();
};

}  // namespace http::detail
