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
//            The engine sets up Object, Function and Array with all their methods in a global
//            the first time a script needs them (instantiating any script does), and nothing
//            of that can be shared between globals: it is most of a typical call, the floor
//            of any call with a fresh global (bench/script/boss_hook_bench.cpp). Idle() does
//            that work ahead, between calls, for the thread's next call.
//
// Calls nest: a call made from inside a callback of another (a hook whose useSkill runs
// another boss's hook) is a call of its own, with its own realm, stop, deadline and promise
// jobs, and when it returns the outer call goes on with its own intact. The inner call's time
// and memory count toward the outer's: its deadline is never later than the outer's, and all
// calls under way on a thread share one memory allowance.
//
// Limits of a call, all counted for the calling thread alone:
//   memory   the engine's GC heap is capped at kHeapLimitBytes per thread; the rest of what a
//            call adds — the engine's malloc'd memory (measured against what the idle runtime
//            held, after each major collection during a call, and after a young-object
//            collection once the process has grown by kMemoryCheckBytes: the engine makes
//            those at least every 16 MiB its young objects hold) plus what the call's record
//            views allocate in the caller's records (ChargeCallMemory) — is capped at
//            kCallMemoryLimitBytes. Past
//            either, the call stops: "out of memory". A call that used more than
//            kReclaimAboveBytes gives it back when it ends (a shrinking collection, and the
//            freed pages back to the system), so a thread does not keep a heavy call's peak.
//   time     optional (CallLimits::time_limit): past the deadline the call stops at the
//            engine's next safe point: "time budget exceeded". A built-in that runs long
//            without reaching a safe point (Object.keys of a huge array, JSON.parse of deep
//            nesting) is stopped at its next collection: from then on the engine refuses to
//            allocate, so the built-in fails. The record views and the runner's callbacks
//            check the deadline themselves before they change anything (CallMayGoOn), so
//            nothing reaches the caller's records once it has passed, and a call that ends
//            after its deadline fails (CallRealm::Expired). Work that neither allocates nor
//            reaches a safe point is bounded only by the size of its data: see
//            bench/script/budget_bench.cpp for what the limits leave.
//   host     optional (CallLimits::interrupt): another thread may stop the call at any time
//            (CallInterrupt::Request); it stops as the time budget does: "interrupted".
// Strings: the engine builds long strings cheaply as ropes (repeat, +), and flattening one
// copies it whole. Before the embedding flattens a string itself it checks the deadline and
// the allowance (MayFlatten); texts it copies into messages are cut before they are copied.
// A stopped call ends with an uncatchable error: no catch or finally block of the script runs.
//
// C++ exceptions never cross the engine: every native entry point catches them (Native in
// native.h; the record views). std::bad_alloc stops the call as out of memory; any other
// exception is stashed, the script stops with an uncatchable error, and TakeError
// (error_report.h) rethrows it to the caller once the engine has returned.
//
// Thread-safety: everything here works on the calling thread's own state.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/script/job_queue.h"
#include "platform/script/jsapi_includes.h"
#include "platform/script/watchdog.h"

namespace script {

class StencilCache;

inline constexpr uint32_t kHeapLimitBytes = 128u << 20;
inline constexpr size_t kCallMemoryLimitBytes = size_t{128} << 20;
inline constexpr size_t kMinThreadStackBytes = size_t{128} << 10;
inline constexpr size_t kReclaimAboveBytes = size_t{32} << 20;
inline constexpr size_t kMemoryCheckBytes = size_t{16} << 20;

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
// For work the engine is about to do on the call's behalf (building the keys of a long
// list): true when `bytes` more still fit in what the call may allocate; otherwise the call
// stops as out of memory, and the caller returns false with no exception pending. Nothing
// stays charged: the engine's own memory is measured as it goes.
bool FitsCallMemory(JSContext* cx, size_t bytes);

// Whether the current call may go on changing the caller's state: false once it has been
// stopped or its deadline has passed (it is then stopped; the caller returns false with no
// exception pending). True outside a call.
bool CallMayGoOn(JSContext* cx);

// Whether the current call is nested in another (made from a callback of another call).
bool InNestedCall();

// Why the current call was stopped.
enum class Stop { kNone, kTimeBudget, kOutOfMemory, kInterrupted };
Stop CallStop();

// Whether the current call may flatten `s` (copy a rope into one buffer): true when it is
// flat already, or when the call may go on and can afford the copy. Otherwise the call is
// stopped (out of memory, or its deadline) and the caller returns false with nothing pending.
bool MayFlatten(JSContext* cx, JSString* s);

// A way for another thread to stop a call: Request() stops the call it is given to (through
// CallLimits, and any call nested in it) at the engine's next safe point, as its time budget
// would; a request made before the call starts stops it at once. One object per call at a
// time. Thread-safety: Request and requested may be called from any thread.
class CallInterrupt {
 public:
  void Request();
  bool requested() const { return requested_.load(std::memory_order_relaxed); }

 private:
  friend class CallRealm;
  std::mutex mu_;
  JSContext* cx_ = nullptr;  // the context of the call under way, while there is one
  std::atomic<bool> requested_{false};
};

struct CallLimits {
  std::chrono::nanoseconds time_limit{0};  // zero or less: no time budget of its own
  CallInterrupt* interrupt = nullptr;      // may be null; must outlive the call
};

namespace detail {
// One call under way on a thread; the innermost is the thread's current call.
struct CallFrame {
  CallFrame* outer = nullptr;
  bool isolated = false;  // a bounded piece of work (RunBounded): outer calls' requests do not reach it
  Clock::time_point deadline = Clock::time_point::max();  // never later than the outer's
  uint64_t ticket = 0;                                    // the watchdog's, when armed
  CallInterrupt* interrupt = nullptr;
  Stop stop = Stop::kNone;
};
}  // namespace detail

// One call: a fresh global object with the standard built-ins (the one Idle() prepared, or a
// new one), entered for the object's lifetime, the call's limits, counted from construction,
// and its own frame of promise jobs. Create on the stack, after ThreadContext(); calls of a
// thread nest in stack order. The destructor drops every promise job the call left queued.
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

  // Runs the promise jobs the call has queued, and those they queue, until none is left.
  // False when the call was stopped or a job failed uncatchably (TakeError says why).
  bool RunJobs();

  // Whether the call's deadline (its own or an outer call's) has passed.
  bool Expired() const;

 private:
  JSContext* cx_;
  detail::CallFrame frame_;
  JSContext* interrupt_outer_cx_ = nullptr;  // what frame_.interrupt pointed at before
  JobQueue::Frame outer_jobs_;
  JS::RootedObject global_;
  JS::Realm* old_ = nullptr;
  base::Error error_;
};

// Tells the engine that a call's realm is garbage now. Collects the thread's zone every
// kCallsPerGC calls: dead realms are cheap to sweep while their memory is still warm, and a
// new realm costs several times more when its memory has to come from fresh pages. On a
// thread that takes idle steps the collection is Idle()'s, and a call collects only when
// Idle() has not run for kIdleCallsPerGC calls. Nested calls collect nothing.
inline constexpr int kCallsPerGC = 64;
inline constexpr int kIdleCallsPerGC = 4 * kCallsPerGC;
void EndCall(JSContext* cx);

// Collects the thread's dead call realms now (what EndCall and Idle do when one is due), for
// a host or a benchmark that schedules collections itself. Does nothing inside a call.
void CollectDeadRealms();

// The idle step of the calling thread, for a host that has time between calls (between the
// ticks of a battle): runs the collection that is due, and prepares the global of the
// thread's next call with the built-ins every script needs, so that the call spends its
// time on the script. Each prepared global serves exactly one call. Starts the thread's
// engine if it has not started; does nothing inside a call.
void Idle();

// Runs `fn` as a bounded piece of the current call: at most `limit` of time (on top of the
// call's own deadline, which is suspended meanwhile) and no stop of the call carried in or
// out. Used to convert a thrown value to text after the call has failed. Returns fn's result;
// false when `fn` failed or ran out of time (nothing is left pending).
bool RunBounded(JSContext* cx, std::chrono::nanoseconds limit, bool (*fn)(JSContext*, void*), void* data);

}  // namespace script
