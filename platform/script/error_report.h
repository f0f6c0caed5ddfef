// Turns a failed engine call into an Error with the texts boss designers read.
//
//   compile  "NAME: Line L:C MESSAGE"
//   run      "VALUE at FUNCTION (NAME:L:C(P))"
//
// VALUE is the thrown value's string form as the script defines it (String(value): an
// error's name and message, an object's own toString), converted under a short fixed time
// limit (kStringFormLimit); a conversion that throws, or runs out of time or memory, gives
// the engine's own text of an error it made (too much recursion) or kNoStringForm. The text
// is cut to kMaxValueTextBytes before it is copied, however long the string. The position is
// that of the innermost frame of the script itself (frames of the engine's own library code,
// such as Array.prototype.map, are passed over, and so are the frames of outer calls when the
// call is nested in another); FUNCTION is "<top-level>" outside functions, L and C count from
// 1, P is the byte offset of L:C in the script text, counting from 0. A value thrown where no
// frame of the script is running (the engine refusing to call a class, or a built-in called
// as the hook) takes the position where the called function is defined; a value without any
// known position reads as VALUE alone.
//
// A stopped call reads "time budget exceeded", "out of memory" or "interrupted" (engine.h)
// and says so in ScriptFailure::stop; a failure without an exception, "out of memory". A
// script cannot forge a stop: its own texts never set `stop`.
//
// Thread-safety: the calling thread's context only, inside the call's realm.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/script/engine.h"
#include "platform/script/jsapi_includes.h"

namespace script {

inline constexpr std::chrono::milliseconds kStringFormLimit{100};
inline constexpr size_t kMaxValueTextBytes = 4096;
inline constexpr const char* kNoStringForm = "(a thrown value whose string form could not be computed)";

enum class Phase {
  kCompile,  // "NAME: Line L:C MESSAGE"
  kRun,      // "VALUE at FUNCTION (NAME:L:C(P))"
};

// A failed engine call: its error, why the call was stopped (kNone: the script failed by
// itself, a thrown value or a syntax error), and where in the script (line and column from
// 1; 0 when not known).
struct ScriptFailure {
  base::Error error;
  Stop stop = Stop::kNone;
  uint32_t line = 0;
  uint32_t column = 0;
};

// The failure of the last engine call, cleared. `name` is the script's file name and
// `source` its text; `called` (may be null) the function the failed call called, whose
// definition gives the position when nothing else does. Rethrows a C++ exception stashed by
// a native entry point.
ScriptFailure TakeFailure(JSContext* cx, Phase phase, const char* name, std::string_view source,
                          JS::HandleObject called = nullptr);
// TakeFailure's error alone.
base::Error TakeError(JSContext* cx, Phase phase, const char* name, std::string_view source,
                      JS::HandleObject called = nullptr);

// The failure for the rejected promise `promise` (run-phase text). The position is where an
// Error object was created; for any other value where the promise was rejected (a throw in an
// async function, a call of Promise.reject), else where it was made, else where `called`
// (may be null) is defined.
ScriptFailure RejectionFailure(JSContext* cx, JS::HandleObject promise, const char* name, std::string_view source,
                               JS::HandleObject called = nullptr);

// The text of `s` as UTF-8, whole (NUL characters included) when it fits in `max_bytes`;
// otherwise as many whole characters as fit with "..." after them. A long string is never
// made flat or copied whole for this. Empty when the engine cannot give it (nothing is left
// pending).
std::string Utf8Text(JSContext* cx, JSString* s, size_t max_bytes);

// A value's text for a message, made without running any script code and cut to about
// `max_bytes`: a text as it is, an error as "Name: message", a symbol as Symbol(description),
// a number, flag, null or undefined as String() gives it, a BigInt as "a BigInt", any other
// object as "[object Class]".
std::string DescribeValue(JSContext* cx, JS::HandleValue v, size_t max_bytes);

}  // namespace script
