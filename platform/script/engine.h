// The script engine: SpiderMonkey behind three lifetimes.
//
//   process  JS_Init runs once, when the first script of the process runs (never at start-up
//            or static initialisation). JS_ShutDown runs at a normal process exit (atexit),
//            after the exiting thread's context is gone; threads that still hold a context
//            then must have ended (ExitProcess, which skips exit handlers, needs nothing).
//   thread   One JSContext per thread (ThreadContext), created on the thread's first call and
//            destroyed when the thread ends. Each context has its own runtime, a GC heap
//            limit of kHeapLimitBytes, a native stack quota of kStackQuotaBytes, and a call
//            that makes the process's malloc'd memory grow by more than kMallocLimitBytes
//            (measured after each collection) is stopped, so a script that allocates or
//            recurses without end stops with an error instead of ending the process. Threads never share a context, so calls on different threads run at the
//            same time. A thread that runs scripts needs a stack of at least 1 MiB.
//   call     CallRealm: a fresh global (a realm of its own) with the standard built-ins,
//            entered for the call and unreachable afterwards, so nothing a script does
//            survives to the next call. All calls of a thread share one compartment (of a
//            global kept only as an anchor), which is much cheaper than one per call; each
//            call still has its own realm, with its own built-ins.
//
// C++ exceptions never cross the engine: the one wrapper that turns a C++ function into a
// script function (Native in native.h) stores an escaping exception, the script stops with
// an uncatchable error, and TakeError rethrows the exception to the caller once the engine
// has returned.
#pragma once
#include <cstddef>
#include <exception>
#include <string_view>

#include "platform/script/jsapi_includes.h"
#include "platform/base/error.h"

namespace script {

inline constexpr uint32_t kHeapLimitBytes = 256u << 20;
inline constexpr size_t kStackQuotaBytes = 512u << 10;
inline constexpr size_t kMallocLimitBytes = size_t{512} << 20;

// The calling thread's context, created on first use (with JS_Init on the first use in the
// process). Returns nullptr only when the engine cannot start (out of memory); the reason
// is then in StartError(). The context belongs to the thread; never pass it to another.
JSContext* ThreadContext();
base::Error StartError();

// Stores the C++ exception now being handled, for TakeError to rethrow. Called only by
// Native (native.h) inside its catch block.
void StashCppException(JSContext* cx, std::exception_ptr e);

// A fresh global object with the standard built-ins (created lazily on first use), entered
// for the object's lifetime. Create on the stack, after ThreadContext(); destroy before the
// next CallRealm of the thread is created (stack order).
class CallRealm {
 public:
  explicit CallRealm(JSContext* cx);
  ~CallRealm();
  CallRealm(const CallRealm&) = delete;
  CallRealm& operator=(const CallRealm&) = delete;

  // False when the global could not be created; Error() then says why.
  bool ok() const { return global_ != nullptr; }
  base::Error Error() const { return error_; }
  JS::HandleObject global() const { return global_; }

 private:
  JSContext* cx_;
  JS::RootedObject global_;
  JS::Realm* old_ = nullptr;
  base::Error error_;
};

// Tells the engine that a call's realm is garbage now. Collects the thread's zone every
// kCallsPerGC calls: dead realms are cheap to sweep while their memory is still warm, and a
// new realm costs several times more when its memory has to come from fresh pages.
inline constexpr int kCallsPerGC = 64;
void EndCall(JSContext* cx);

// The phase a failure happened in, for the shape of its text.
enum class Phase {
  kCompile,  // "NAME: Line L:C MESSAGE"
  kRun,      // "VALUE at FUNCTION (NAME:L:C(P))"
};

// Turns the failure of the last engine call into an Error and clears it. `source` is the
// script text, used to compute P: the character (UTF-8 byte) offset of the failing
// instruction from the start of the script, counting from 0. A failure without a pending
// exception (out of memory, or a stopped script) reads "out of memory". Never runs script
// code (no toString, no getters). Rethrows a C++ exception stashed by a native function.
base::Error TakeError(JSContext* cx, Phase phase, std::string_view source);

}  // namespace script
