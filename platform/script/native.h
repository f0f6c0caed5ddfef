// Native<F>: the one way a C++ function becomes a script function.
//
// F is bool(JSContext*, JS::CallArgs&), with the engine's convention: return true with the
// result in args.rval(), or false with an exception pending (JS_ReportErrorUTF8). No C++
// exception leaves a Native (the record views' handlers guard themselves the same way): an
// escaping exception is stashed (StashCppException), the script stops with an uncatchable
// error, and TakeError rethrows it to the caller of the script once the engine has returned.
#pragma once
#include <exception>

#include "platform/script/engine.h"

namespace script {

using NativeBody = bool (*)(JSContext* cx, JS::CallArgs& args);

template <NativeBody F>
bool Native(JSContext* cx, unsigned argc, JS::Value* vp) noexcept {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  try {
    return F(cx, args);
  } catch (...) {
    JS_ClearPendingException(cx);
    StashCppException(cx, std::current_exception());
    return false;
  }
}

}  // namespace script
