// Turns a failed engine call into an Error with the texts boss designers read.
//
//   compile  "NAME: Line L:C MESSAGE"
//   run      "VALUE at FUNCTION (NAME:L:C(P))"
//
// VALUE is the thrown value's string form as the script defines it (String(value): an
// error's name and message, an object's own toString), converted under a short fixed time
// limit (kStringFormLimit); a conversion that throws, or runs out of time or memory, gives
// kNoStringForm instead. The text is cut to kMaxValueTextBytes. The position is that of the
// innermost frame of the script itself (frames of the engine's own library code, such as
// Array.prototype.map, are passed over); FUNCTION is "<top-level>" outside functions, L and C
// count from 1, P is the byte offset of L:C in the script text, counting from 0. A value
// thrown where no frame of the script is running (the engine refusing to call a class, or a
// built-in called as the hook) takes the position where the called function is defined; a
// value without any known position reads as VALUE alone.
//
// A stopped call reads "time budget exceeded" or "out of memory" (engine.h); a failure
// without an exception, "out of memory".
//
// Thread-safety: the calling thread's context only, inside the call's realm.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/script/jsapi_includes.h"

namespace script {

inline constexpr std::chrono::milliseconds kStringFormLimit{100};
inline constexpr size_t kMaxValueTextBytes = 4096;
inline constexpr const char* kNoStringForm = "(a thrown value whose string form could not be computed)";

enum class Phase {
  kCompile,  // "NAME: Line L:C MESSAGE"
  kRun,      // "VALUE at FUNCTION (NAME:L:C(P))"
};

// The failure of the last engine call, cleared. `name` is the script's file name and
// `source` its text; `called` (may be null) the function the failed call called, whose
// definition gives the position when nothing else does. Rethrows a C++ exception stashed by
// a native entry point.
base::Error TakeError(JSContext* cx, Phase phase, const char* name, std::string_view source,
                      JS::HandleObject called = nullptr);

// The error for the rejected promise `promise` (run-phase text). The position is where an
// Error object was created; for any other value where the promise was rejected (a throw in an
// async function, a call of Promise.reject), else where it was made, else where `called`
// (may be null) is defined.
base::Error RejectionError(JSContext* cx, JS::HandleObject promise, const char* name, std::string_view source,
                           JS::HandleObject called = nullptr);

// The text of `s` as UTF-8, whole (NUL characters included) up to `max_bytes`. Empty when the
// engine cannot give it (nothing is left pending).
std::string Utf8Text(JSContext* cx, JSString* s, size_t max_bytes = SIZE_MAX);

}  // namespace script
