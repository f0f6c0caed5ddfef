#include "platform/script/engine.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/base/format.h"
#include "platform/script/job_queue.h"
#include "platform/script/stencil_cache.h"
#include "platform/script/watchdog.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <js/ContextOptions.h>
#include <js/Interrupt.h>
#include <js/MemoryCallbacks.h>
#include <js/MemoryMetrics.h>
#pragma GCC diagnostic pop

namespace script {
namespace {

// The largest quota asked for, whatever the thread's stack: enough for any sane script, and
// a main thread whose stack limit is "unlimited" reports absurd sizes.
constexpr size_t kMaxStackQuotaBytes = size_t{8} << 20;

// Process lifetime: JS_Init once, on the first call of any thread.
std::once_flag g_init_once;
bool g_init_ok = false;

// What the current call of the thread has used and whether it must stop.
struct CallState {
  bool active = false;
  Clock::time_point deadline = Clock::time_point::max();
  uint64_t ticket = 0;        // the watchdog's, while a deadline is armed
  size_t engine_bytes = 0;    // engine memory above the idle baseline, as last measured
  size_t view_bytes = 0;      // charged by the record views
  bool measure_pending = false;
  bool measuring = false;     // inside a measurement (its own collection must not ask again)
  Stop stop = Stop::kNone;
};

// Thread lifetime: the context, destroyed when the thread ends. Every Rooted of the thread
// is gone by then, because they live on the stack of calls that have returned.
struct ThreadState {
  JSContext* cx = nullptr;
  base::Error error;
  std::exception_ptr stashed;
  size_t stack_quota = 0;
  size_t baseline_bytes = 0;  // engine memory of the idle runtime
  CallState call;
  // A global that only anchors the thread's compartment: every call's global is a new realm
  // in it, which is much cheaper than a new compartment and zone per call.
  std::unique_ptr<JS::PersistentRootedObject> zone_anchor;
  std::unique_ptr<JobQueue> jobs;
  std::unique_ptr<StencilCache> stencils;
  int calls_since_gc = 0;
  ~ThreadState() {
    // Everything rooted in or attached to the context goes before it.
    stencils.reset();
    jobs.reset();
    zone_anchor.reset();
    if (cx != nullptr) JS_DestroyContext(cx);
  }
};
thread_local ThreadState t_state;

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

size_t MallocSize(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

// The malloc'd and mapped memory of the thread's runtime (its GC heap has its own cap). Only
// this runtime is walked: other threads' memory is never counted.
size_t EngineBytes(JSContext* cx) {
  JS::ServoSizes sizes;
  if (!JS::AddServoSizeOf(cx, MallocSize, nullptr, &sizes)) return 0;
  return sizes.mallocHeap + sizes.nonHeap;
}

size_t CallBytes(const CallState& c) { return c.engine_bytes + c.view_bytes; }

// Measures the call's engine memory; over the limit, collects everything (garbage of
// earlier calls included) and measures again. False when the call is over its limit.
bool CheckMemory(JSContext* cx) {
  CallState& c = t_state.call;
  auto measure = [&] {
    size_t now = EngineBytes(cx);
    c.engine_bytes = now > t_state.baseline_bytes ? now - t_state.baseline_bytes : 0;
  };
  measure();
  if (CallBytes(c) <= kCallMemoryLimitBytes) return true;
  c.measuring = true;
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Shrink, JS::GCReason::API);
  c.measuring = false;
  measure();
  return CallBytes(c) <= kCallMemoryLimitBytes;
}

// After each major collection during a call, the memory is measured at the next safe point
// (not inside the collection).
void OnGC(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
  CallState& c = t_state.call;
  if (status != JSGC_END || !c.active || c.measuring) return;
  c.measure_pending = true;
  JS_RequestInterruptCallback(cx);
}

// The engine ran out of memory (its GC heap cap, or malloc failed): the call ends, even if the
// script catches the error.
void OnOutOfMemory(JSContext* cx, void*) {
  CallState& c = t_state.call;
  if (!c.active || c.stop != Stop::kNone) return;
  c.stop = Stop::kOutOfMemory;
  JS_RequestInterruptCallback(cx);
}

// Runs at the engine's safe points when asked (watchdog, collections, out of memory); false
// stops the script with an uncatchable error.
bool OnInterrupt(JSContext* cx) {
  CallState& c = t_state.call;
  if (!c.active) return true;
  if (c.stop != Stop::kNone) return false;
  if (Clock::now() >= c.deadline) {
    c.stop = Stop::kTimeBudget;
    return false;
  }
  if (c.measure_pending) {
    c.measure_pending = false;
    // A heap still mostly full after a collection would only be collected again and again
    // (each time for less) until it is full: stop now.
    if (JS_GetGCParameter(cx, JSGC_BYTES) > kHeapLimitBytes / 4 * 3 || !CheckMemory(cx)) {
      c.stop = Stop::kOutOfMemory;
      return false;
    }
  }
  return true;
}

// No cleanup callback of a FinalizationRegistry is ever run: a call's realm does not live
// long enough for it to matter, and the language allows it.
void OnFinalizationRegistryCleanup(JSFunction*, JSObject*, void*) {}

// The usable stack of the calling thread, or 0 when it cannot be read.
size_t ThreadStackBytes() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return rc == 0 ? size : 0;
}

// The quota for scripts: the thread's stack less a margin for the engine's own C++ frames
// beyond its checks (error objects, collections, the record views' handlers).
size_t StackQuota(size_t stack) {
  size_t margin = std::max(size_t{48} << 10, stack / 8);
  return std::min(stack - margin, kMaxStackQuotaBytes);
}

JSContext* NewContext() {
  std::call_once(g_init_once, [] {
    g_init_ok = JS_Init();
    // The engine's own static objects must not be torn down while it is initialised.
    if (g_init_ok) std::atexit([] { JS_ShutDown(); });
  });
  if (!g_init_ok) {
    t_state.error = base::Error::New("script engine: JS_Init failed");
    return nullptr;
  }
  size_t stack = ThreadStackBytes();
  if (stack < kMinThreadStackBytes) {
    t_state.error = base::Errorf("script engine: the thread's stack (%d KiB) is smaller than the %d KiB a script needs",
                                 stack >> 10, kMinThreadStackBytes >> 10);
    return nullptr;
  }
  JSContext* cx = JS_NewContext(kHeapLimitBytes);
  if (cx == nullptr) {
    t_state.error = base::Error::New("script engine: cannot create a context: out of memory");
    return nullptr;
  }
  // Before anything runs: the job queue (without one, any promise reaction crashes the
  // engine) and the stack quota.
  t_state.jobs = std::make_unique<JobQueue>(cx);
  t_state.stack_quota = StackQuota(stack);
  JS_SetNativeStackQuota(cx, t_state.stack_quota);
  JS::ContextOptionsRef(cx).setWasm(false);  // not part of the language, and not bounded by our limits
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, kHeapLimitBytes);
  JS_SetGCCallback(cx, OnGC, nullptr);
  JS::SetOutOfMemoryCallback(cx, OnOutOfMemory, nullptr);
  JS::SetHostCleanupFinalizationRegistryCallback(cx, OnFinalizationRegistryCleanup, nullptr);
  JS_AddInterruptCallback(cx, OnInterrupt);
  if (!JS::InitSelfHostedCode(cx)) {
    t_state.jobs.reset();
    JS_DestroyContext(cx);
    t_state.error = base::Error::New("script engine: cannot initialise the built-ins");
    return nullptr;
  }
  JS::RealmOptions options;
  JSObject* anchor = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options);
  if (anchor == nullptr) {
    t_state.jobs.reset();
    JS_DestroyContext(cx);
    t_state.error = base::Error::New("script engine: cannot create a context: out of memory");
    return nullptr;
  }
  t_state.zone_anchor = std::make_unique<JS::PersistentRootedObject>(cx, anchor);
  t_state.stencils = std::make_unique<StencilCache>();
  t_state.baseline_bytes = EngineBytes(cx);
  return cx;
}

bool KeepRunningJobs() { return t_state.call.stop == Stop::kNone; }

}  // namespace

JSContext* ThreadContext() {
  if (t_state.cx == nullptr && !t_state.error) t_state.cx = NewContext();
  return t_state.cx;
}

base::Error StartError() { return t_state.error; }

size_t StackQuotaBytes() { return t_state.stack_quota; }

StencilCache& ThreadStencils() { return *t_state.stencils; }

void StashCppException(JSContext*, std::exception_ptr e) {
  if (!t_state.stashed) t_state.stashed = std::move(e);
}

std::exception_ptr TakeStashedException() {
  std::exception_ptr e = std::move(t_state.stashed);
  t_state.stashed = nullptr;
  return e;
}

void StopOutOfMemory(JSContext*) {
  if (t_state.call.active && t_state.call.stop == Stop::kNone) t_state.call.stop = Stop::kOutOfMemory;
}

bool ChargeCallMemory(JSContext*, size_t bytes) {
  CallState& c = t_state.call;
  if (!c.active) return true;
  if (c.stop != Stop::kNone) return false;
  if (bytes > kCallMemoryLimitBytes || CallBytes(c) + bytes > kCallMemoryLimitBytes) {
    c.stop = Stop::kOutOfMemory;
    return false;
  }
  c.view_bytes += bytes;
  return true;
}

size_t CallMemoryLeft() {
  const CallState& c = t_state.call;
  if (!c.active) return SIZE_MAX;
  return CallBytes(c) >= kCallMemoryLimitBytes ? 0 : kCallMemoryLimitBytes - CallBytes(c);
}

void ReleaseCallMemory(size_t bytes) {
  CallState& c = t_state.call;
  if (c.active) c.view_bytes -= std::min(bytes, c.view_bytes);
}

Stop CallStop() { return t_state.call.stop; }

CallRealm::CallRealm(JSContext* cx, const CallLimits& limits) : cx_(cx), global_(cx) {
  CallState& c = t_state.call;
  c = CallState{};
  c.active = true;
  if (limits.time_limit.count() > 0) {
    Clock::time_point now = Clock::now();
    c.deadline = limits.time_limit >= Clock::time_point::max() - now
                     ? Clock::time_point::max()
                     : now + std::chrono::duration_cast<Clock::duration>(limits.time_limit);
    if (c.deadline != Clock::time_point::max()) c.ticket = ArmWatchdog(cx, c.deadline);
  }
  JS::RealmOptions options;
  options.creationOptions()
      .setExistingCompartment(*t_state.zone_anchor)
      .setWeakRefsEnabled(JS::WeakRefSpecifier::EnabledWithoutCleanupSome)
      .setSharedMemoryAndAtomicsEnabled(true);
  global_ = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options);
  if (global_ == nullptr) {
    JS_ClearPendingException(cx);
    error_ = base::Error::New("out of memory");
    return;
  }
  old_ = JS::EnterRealm(cx, global_);
}

CallRealm::~CallRealm() {
  CallState& c = t_state.call;
  DisarmWatchdog(c.ticket);
  t_state.jobs->Clear();
  JS::ClearKeptObjects(cx_);
  if (global_ != nullptr) JS::LeaveRealm(cx_, old_);
  c = CallState{};
}

bool CallRealm::RunJobs() { return t_state.jobs->Run(cx_, KeepRunningJobs); }

void EndCall(JSContext* cx) {
  if (++t_state.calls_since_gc < kCallsPerGC) return;
  t_state.calls_since_gc = 0;
  // Only the thread's zone: the atoms and the built-ins' code need no sweeping.
  JS::PrepareZoneForGC(cx, js::GetObjectZoneFromAnyThread(*t_state.zone_anchor));
  JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
}

bool RunBounded(JSContext* cx, std::chrono::nanoseconds limit, bool (*fn)(JSContext*, void*), void* data) {
  CallState& c = t_state.call;
  CallState saved = c;
  DisarmWatchdog(c.ticket);
  c.ticket = 0;
  c.stop = Stop::kNone;
  c.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  bool ok = false;
  try {
    c.ticket = ArmWatchdog(cx, c.deadline);
    ok = fn(cx, data) && c.stop == Stop::kNone;
  } catch (...) {
    ok = false;
  }
  DisarmWatchdog(c.ticket);
  JS_ClearPendingException(cx);
  saved.ticket = 0;
  saved.engine_bytes = c.engine_bytes;
  c = saved;
  return ok;
}

}  // namespace script
