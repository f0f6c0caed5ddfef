// How a caller stops a long engine operation (an export, an import, a lint) from another
// thread: it sets a flag that the engine looks at between rows and statements, and says why.
// The engine then undoes what it began and returns the caller's reason as its error; to end a
// statement under way too, the caller also cancels the statement on the database handle
// (orm::DB::Cancel).
//
// A default Stop never stops. Copies share the flag. Thread-safety: the flag may be set from
// any thread; requested() and Error() may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "platform/base/error.h"

namespace configdata {

class Stop {
 public:
  Stop() = default;
  // Stops once `*flag` is true; `reason` then gives the error ("stopped by signal 2
  // (Interrupt)"). `flag` must outlive every operation given this Stop.
  Stop(const std::atomic<bool>* flag, std::function<base::Error()> reason)
      : flag_(flag), reason_(std::move(reason)) {}

  bool requested() const { return flag_ != nullptr && flag_->load(); }
  // No error until a stop is requested; then the caller's reason (or "stopped").
  base::Error Error() const {
    if (!requested()) return {};
    base::Error why = reason_ ? reason_() : base::Error();
    return why ? why : base::Error::New("stopped");
  }
  // The flag, for waits that watch one (orm::MigrationLock); may be nullptr.
  const std::atomic<bool>* flag() const { return flag_; }

 private:
  const std::atomic<bool>* flag_ = nullptr;
  std::function<base::Error()> reason_;
};

}  // namespace configdata
