// The script engine: SpiderMonkey behind three lifetimes.
//
//   process  JS_Init runs once, when the first script of the process runs (never at start-up
//            or static initialisation). JS_ShutDown runs at a normal process exit (atexit),
//            after the exiting thread's context is gone; threads that still hold a context
//            then must have ended (ExitProcess, which skips exit handlers, needs nothing).
//   thread   One JSContext per thread (ThreadContext), created on the thread's first call and
//            destroyed when the thread ends, with its own runtime, promise job queue
//            (job_queue.h) and cache of compiled scripts (stencil_cache.h). Threads never
//            share a context, so calls on different threads run at the same time. The native
//            stack quota is derived from the thread's own stack (its pthread attributes) less
//            a safety margin, so deep recursion ends as "too much recursion" whatever the
//            thread's stack size; a thread needs a stack of at least kMinThreadStackBytes.
//   call     CallRealm: a fresh global (a realm of its own) with the standard built-ins,
//            entered for the call and unreachable afterwards, so nothing a script does
//            survives to the next call. All calls of a thread share one compartment (of a
//            global kept only as an anchor), which is much cheaper than one per call; each
//            call still has its own realm, with its own built-ins.
//            The engine sets up Object and Function with all their methods in a global the
//            first time a script needs them (instantiating any script does), and nothing of
//            that can be shared between globals: it is about two thirds of a typical call,
//            the floor of any call with a fresh global (bench/script/boss_hook_bench.cpp,
//            BM_FreshGlobalFloor).
//
// Limits of a call, all counted for the calling thread alone:
//   memory   the engine's GC heap is capped at kHeapLimitBytes per thread; the rest of what a
//            call adds — the engine's malloc'd memory (measured after each major collection
//            of the thread's runtime, against what the idle runtime held) plus what the
//            call's record views allocate in the caller's records (ChargeCallMemory) — is
//            capped at kCallMemoryLimitBytes. Past either, the call stops: "out of memory".
//   time     optional (CallLimits::time_limit): past the deadline the call stops at the
//            engine's next safe point: "time budget exceeded". Off when zero.
// A stopped call ends with an uncatchable error: no catch or finally block of the script runs.
//
// C++ exceptions never cross the engine: every native entry point catches them (Native in
// native.h; the record views). std::bad_alloc stops the call as out of memory; any other
// exception is stashed, the script stops with an uncatchable error, and TakeError
// (error_report.h) rethrows it to the caller once the engine has returned.
//
// Thread-safety: everything here works on the calling thread's own state.
#pragma once
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>

#include "platform/base/error.h"
#include "platform/script/jsapi_includes.h"

namespace script {

class StencilCache;

inline constexpr uint32_t kHeapLimitBytes = 256u << 20;
inline constexpr size_t kCallMemoryLimitBytes = size_t{512} << 20;
inline constexpr size_t kMinThreadStackBytes = size_t{128} << 10;

// The calling thread's context, created on first use (with JS_Init on the first use in the
// process). Returns nullptr only when the engine cannot start (out of memory, or a thread
// stack below kMinThreadStackBytes); the reason is then in StartError(). The context belongs
// to the thread; never pass it to another.
JSContext* ThreadContext();
base::Error StartError();

// The native stack quota of the calling thread's context (0 before ThreadContext()).
size_t StackQuotaBytes();

// The calling thread's cache of compiled scripts (after ThreadContext()).
StencilCache& ThreadStencils();

// Stores the C++ exception now being handled, for TakeError to rethrow. Called by the native
// entry points inside their catch blocks.
void StashCppException(JSContext* cx, std::exception_ptr e);
// The stashed exception (null when none), cleared.
std::exception_ptr TakeStashedException();
// Stops the current call as out of memory (std::bad_alloc in a native entry point). The
// caller then returns false with no exception pending.
void StopOutOfMemory(JSContext* cx);

// Memory the record views allocate for the caller during a call (a list made longer, a text
// stored): charged before the allocation, released when the call frees it. Charge returns
// false, and stops the call, when the call would go past kCallMemoryLimitBytes; the caller
// then returns false with no exception pending. Outside a call both do nothing.
bool ChargeCallMemory(JSContext* cx, size_t bytes);
void ReleaseCallMemory(size_t bytes);
// What the current call may still allocate (SIZE_MAX outside a call).
size_t CallMemoryLeft();

// Why the current call was stopped.
enum class Stop { kNone, kTimeBudget, kOutOfMemory };
Stop CallStop();

struct CallLimits {
  std::chrono::nanoseconds time_limit{0};  // zero or less: no time budget
};

// One call: a fresh global object with the standard built-ins (created lazily on first use),
// entered for the object's lifetime, and the call's limits, counted from construction. Create
// on the stack, after ThreadContext(); destroy before the next CallRealm of the thread is
// created (stack order). The destructor drops every promise job still queued.
class CallRealm {
 public:
  CallRealm(JSContext* cx, const CallLimits& limits);
  ~CallRealm();
  CallRealm(const CallRealm&) = delete;
  CallRealm& operator=(const CallRealm&) = delete;

  // False when the global could not be created; Error() then says why.
  bool ok() const { return global_ != nullptr; }
  base::Error Error() const { return error_; }
  JS::HandleObject global() const { return global_; }

  // Runs the promise jobs queued so far, and those they queue, until none is left. False
  // when the call was stopped or a job failed uncatchably (TakeError says why).
  bool RunJobs();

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

// Runs `fn` as a bounded piece of the current call: at most `limit` of time (on top of the
// call's own deadline, which is suspended meanwhile) and no stop of the call carried in or
// out. Used to convert a thrown value to text after the call has failed. Returns fn's result;
// false when `fn` failed or ran out of time (nothing is left pending).
bool RunBounded(JSContext* cx, std::chrono::nanoseconds limit, bool (*fn)(JSContext*, void*), void* data);

}  // namespace script
