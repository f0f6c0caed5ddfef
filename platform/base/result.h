// Result<T>: a value or an Error, never both.
//
// On failure the value is absent (never partial). Construct from a T for success or from a
// non-empty Error for failure. Not thread-safe beyond what T itself offers.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "platform/base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  // Requires ok().
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace base
