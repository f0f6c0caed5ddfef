// Error: the one error value of the system.
//
// An operation that can fail returns its result together with an Error (see result.h). An
// empty Error means success. An error that wraps a lower one keeps it as its cause and
// prefixes its own words: Errorf("compile boss script: %w", cause) has the message
// "compile boss script: <cause's message>" and Cause() == cause.
//
// Errors are immutable and cheap to copy (one shared pointer); safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  // No error.
  Error() = default;

  // An error with this message and no cause.
  static Error New(std::string message);
  // An error with this message, keeping `cause` as its cause.
  static Error Wrap(std::string message, Error cause);
  // As New, and the call stack at this point is recorded (see Stack()).
  static Error WithStack(std::string message);

  // True when an error is present.
  explicit operator bool() const { return d_ != nullptr; }
  bool ok() const { return d_ == nullptr; }

  // The full message (empty for no error).
  const std::string& Message() const;
  // The wrapped error, or no error.
  const Error& Cause() const;
  // The innermost error of the cause chain (this one when it has no cause).
  const Error& Root() const;
  // The call stack recorded by WithStack, one frame per line; empty otherwise.
  const std::string& Stack() const;

  // True when `target` is this error or one of its causes (identity, not text).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.d_ == b.d_; }

 private:
  struct Data;
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

}  // namespace base
