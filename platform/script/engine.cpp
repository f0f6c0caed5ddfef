#include "platform/script/engine.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/base/format.h"
#include "platform/script/call_global.h"
#include "platform/script/stencil_cache.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <js/ContextOptions.h>
#include <js/GCAPI.h>
#include <js/Interrupt.h>
#include <js/MemoryCallbacks.h>
#include <js/MemoryMetrics.h>
#pragma GCC diagnostic pop

namespace script {
namespace {

using detail::CallFrame;

// The largest quota asked for, whatever the thread's stack: enough for any sane script, and
// a main thread whose stack limit is "unlimited" reports absurd sizes.
constexpr size_t kMaxStackQuotaBytes = size_t{8} << 20;

// The nursery (the young generation of the GC heap) never shrinks below this. A small nursery
// is collected again and again while a built-in fills a large array or parses deep JSON, and
// each of those collections walks everything the built-in has made so far: with the engine's
// 256 KiB minimum, Object.keys of six million elements took half a minute.
constexpr uint32_t kMinNurseryBytes = 8u << 20;

// Process lifetime: JS_Init once, on the first call of any thread.
std::once_flag g_init_once;
bool g_init_ok = false;

// Thread lifetime: the context, destroyed when the thread ends. Every Rooted of the thread
// is gone by then, because they live on the stack of calls that have returned.
struct ThreadState {
  JSContext* cx = nullptr;
  base::Error error;
  std::exception_ptr stashed;
  size_t stack_quota = 0;
  size_t baseline_bytes = 0;  // engine memory of the idle runtime
  CallFrame* call = nullptr;  // the innermost call under way
  // What the calls under way have used, together (inner calls count toward the outer).
  size_t engine_bytes = 0;    // engine memory above the idle baseline, as last measured
  size_t view_bytes = 0;      // charged by the record views
  bool measure_pending = false;
  bool measuring = false;     // inside a measurement (its own collection must not ask again)
  bool heap_capped = false;   // the engine refuses to allocate until the stopped call ends
  // A global that only anchors the thread's compartment: every call's global is a new realm
  // in it, which is much cheaper than a new compartment and zone per call.
  std::unique_ptr<JS::PersistentRootedObject> zone_anchor;
  std::unique_ptr<JS::PersistentRootedObject> prepared;  // Idle()'s global for the next call
  std::unique_ptr<JobQueue> jobs;
  std::unique_ptr<StencilCache> stencils;
  int calls_since_gc = 0;
  bool idle_steps = false;  // the host calls Idle()
  ~ThreadState() {
    // Everything rooted in or attached to the context goes before it.
    stencils.reset();
    jobs.reset();
    prepared.reset();
    zone_anchor.reset();
    if (cx != nullptr) JS_DestroyContext(cx);
  }
};
thread_local ThreadState t_state;


size_t MallocSize(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

// The malloc'd and mapped memory of the thread's runtime (its GC heap has its own cap). Only
// this runtime is walked: other threads' memory is never counted.
size_t EngineBytes(JSContext* cx) {
  JS::ServoSizes sizes;
  if (!JS::AddServoSizeOf(cx, MallocSize, nullptr, &sizes)) return 0;
  return sizes.mallocHeap + sizes.nonHeap;
}

size_t CallBytes() { return t_state.engine_bytes + t_state.view_bytes; }

// Measures the calls' engine memory; over the limit, collects everything (garbage of earlier
// calls included) and measures again. False when the calls are over their limit.
bool CheckMemory(JSContext* cx) {
  ThreadState& t = t_state;
  auto measure = [&] {
    size_t now = EngineBytes(cx);
    t.engine_bytes = now > t.baseline_bytes ? now - t.baseline_bytes : 0;
  };
  measure();
  if (CallBytes() <= kCallMemoryLimitBytes) return true;
  t.measuring = true;
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Shrink, JS::GCReason::API);
  t.measuring = false;
  measure();
  return CallBytes() <= kCallMemoryLimitBytes;
}

bool PastDeadline(const CallFrame& c) {
  return c.deadline != Clock::time_point::max() && Clock::now() >= c.deadline;
}

// From now on the engine allocates nothing in its GC heap (until the stopped call ends): a
// built-in that runs long without reaching a safe point fails at its next allocation.
void CapHeap(JSContext* cx) {
  ThreadState& t = t_state;
  if (t.heap_capped) return;
  t.heap_capped = true;
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, std::max<uint32_t>(JS_GetGCParameter(cx, JSGC_BYTES), 1));
}

void UncapHeap(JSContext* cx) {
  ThreadState& t = t_state;
  if (!t.heap_capped) return;
  t.heap_capped = false;
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, kHeapLimitBytes);
}

// At the end of each collection, the one place a long built-in reliably passes through: a
// call past its deadline is stopped, and a stopped call gets no more memory.
void StopInCollection(JSContext* cx) {
  CallFrame* c = t_state.call;
  if (c == nullptr) return;
  if (c->stop == Stop::kNone && PastDeadline(*c)) c->stop = Stop::kTimeBudget;
  if (c->stop != Stop::kNone) {
    CapHeap(cx);
    JS_RequestInterruptCallback(cx);
  }
}

// After each major collection during a call, the memory is measured at the next safe point
// (not inside the collection).
void OnGC(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
  ThreadState& t = t_state;
  if (status != JSGC_END || t.call == nullptr) return;
  StopInCollection(cx);
  if (t.measuring) return;
  t.measure_pending = true;
  JS_RequestInterruptCallback(cx);
}

void OnNurseryCollection(JSContext* cx, JS::GCNurseryProgress progress, JS::GCReason) {
  if (progress == JS::GCNurseryProgress::GC_NURSERY_COLLECTION_END) StopInCollection(cx);
}

// The engine ran out of memory (its GC heap cap, or malloc failed): the call ends, even if the
// script catches the error. Past the deadline, the time budget is why.
void OnOutOfMemory(JSContext* cx, void*) {
  CallFrame* c = t_state.call;
  if (c == nullptr || c->stop != Stop::kNone) return;
  c->stop = PastDeadline(*c) ? Stop::kTimeBudget : Stop::kOutOfMemory;
  JS_RequestInterruptCallback(cx);
}

// Runs at the engine's safe points when asked (watchdog, collections, out of memory); false
// stops the script with an uncatchable error.
bool OnInterrupt(JSContext* cx) {
  ThreadState& t = t_state;
  CallFrame* c = t.call;
  if (!CallMayGoOn(cx)) return false;
  if (c != nullptr && t.measure_pending) {
    t.measure_pending = false;
    // A heap still mostly full after a collection would only be collected again and again
    // (each time for less) until it is full: stop now.
    if (JS_GetGCParameter(cx, JSGC_BYTES) > kHeapLimitBytes / 4 * 3 || !CheckMemory(cx)) {
      c->stop = Stop::kOutOfMemory;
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
  JS_SetGCParameter(cx, JSGC_MIN_NURSERY_BYTES, kMinNurseryBytes);
  JS_SetGCCallback(cx, OnGC, nullptr);
  JS::SetGCNurseryCollectionCallback(cx, OnNurseryCollection);
  JS::SetOutOfMemoryCallback(cx, OnOutOfMemory, nullptr);
  JS::SetHostCleanupFinalizationRegistryCallback(cx, OnFinalizationRegistryCleanup, nullptr);
  JS_AddInterruptCallback(cx, OnInterrupt);
  GuardCodeGeneration(cx);
  if (!JS::InitSelfHostedCode(cx)) {
    t_state.jobs.reset();
    JS_DestroyContext(cx);
    t_state.error = base::Error::New("script engine: cannot initialise the built-ins");
    return nullptr;
  }
  JS::RealmOptions options;
  JSObject* anchor = JS_NewGlobalObject(cx, &CallGlobalClass(), nullptr, JS::DontFireOnNewGlobalHook, options);
  if (anchor == nullptr) {
    t_state.jobs.reset();
    JS_DestroyContext(cx);
    t_state.error = base::Error::New("script engine: cannot create a context: out of memory");
    return nullptr;
  }
  t_state.zone_anchor = std::make_unique<JS::PersistentRootedObject>(cx, anchor);
  t_state.prepared = std::make_unique<JS::PersistentRootedObject>(cx);
  t_state.stencils = std::make_unique<StencilCache>();
  t_state.baseline_bytes = EngineBytes(cx);
  return cx;
}

// A new global for a call: a realm of its own in the thread's compartment.
JSObject* NewCallGlobal(JSContext* cx) {
  JS::RealmOptions options;
  options.creationOptions()
      .setExistingCompartment(*t_state.zone_anchor)
      .setWeakRefsEnabled(JS::WeakRefSpecifier::EnabledWithoutCleanupSome)
      .setSharedMemoryAndAtomicsEnabled(true);
  return JS_NewGlobalObject(cx, &CallGlobalClass(), nullptr, JS::DontFireOnNewGlobalHook, options);
}

// Collects the dead realms of the thread's calls: only the thread's zone (the atoms and the
// built-ins' code need no sweeping).
void Collect(JSContext* cx) {
  t_state.calls_since_gc = 0;
  JS::PrepareZoneForGC(cx, js::GetObjectZoneFromAnyThread(*t_state.zone_anchor));
  JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
}

bool KeepRunningJobs(JSContext* cx) { return CallMayGoOn(cx); }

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
  CallFrame* c = t_state.call;
  if (c != nullptr && c->stop == Stop::kNone) c->stop = Stop::kOutOfMemory;
}

bool ChargeCallMemory(JSContext*, size_t bytes) {
  ThreadState& t = t_state;
  CallFrame* c = t.call;
  if (c == nullptr) return true;
  if (c->stop != Stop::kNone) return false;
  if (bytes > kCallMemoryLimitBytes || CallBytes() + bytes > kCallMemoryLimitBytes) {
    c->stop = Stop::kOutOfMemory;
    return false;
  }
  t.view_bytes += bytes;
  return true;
}

bool FitsCallMemory(JSContext*, size_t bytes) {
  CallFrame* c = t_state.call;
  if (c == nullptr) return true;
  if (c->stop != Stop::kNone) return false;
  if (bytes > CallMemoryLeft()) {
    c->stop = Stop::kOutOfMemory;
    return false;
  }
  return true;
}

size_t CallMemoryLeft() {
  if (t_state.call == nullptr) return SIZE_MAX;
  return CallBytes() >= kCallMemoryLimitBytes ? 0 : kCallMemoryLimitBytes - CallBytes();
}

void ReleaseCallMemory(size_t bytes) {
  ThreadState& t = t_state;
  if (t.call != nullptr) t.view_bytes -= std::min(bytes, t.view_bytes);
}

bool CallMayGoOn(JSContext*) {
  CallFrame* c = t_state.call;
  if (c == nullptr) return true;
  if (c->stop != Stop::kNone) return false;
  if (PastDeadline(*c)) {
    c->stop = Stop::kTimeBudget;
    return false;
  }
  return true;
}

Stop CallStop() { return t_state.call != nullptr ? t_state.call->stop : Stop::kNone; }

CallRealm::CallRealm(JSContext* cx, const CallLimits& limits) : cx_(cx), global_(cx) {
  ThreadState& t = t_state;
  Clock::time_point outer = t.call != nullptr ? t.call->deadline : Clock::time_point::max();
  Clock::time_point own = Clock::time_point::max();
  if (limits.time_limit.count() > 0) {
    Clock::time_point now = Clock::now();
    if (limits.time_limit < Clock::time_point::max() - now) {
      own = now + std::chrono::duration_cast<Clock::duration>(limits.time_limit);
    }
  }
  // An outer call's watchdog already covers a deadline no earlier than its own. Armed
  // before anything changes: it may throw.
  if (own < outer) frame_.ticket = ArmWatchdog(cx, own);
  frame_.deadline = std::min(own, outer);
  frame_.outer = t.call;
  if (t.call == nullptr) {
    t.engine_bytes = t.view_bytes = 0;
    t.measure_pending = false;
  }
  t.call = &frame_;
  outer_jobs_ = t.jobs->Enter();

  if (t.prepared->get() != nullptr) {
    global_ = t.prepared->get();
    t.prepared->set(nullptr);
  } else {
    global_ = NewCallGlobal(cx);
  }
  if (global_ == nullptr) {
    JS_ClearPendingException(cx);
    error_ = base::Error::New("out of memory");
    return;
  }
  old_ = JS::EnterRealm(cx, global_);
}

CallRealm::~CallRealm() {
  ThreadState& t = t_state;
  DisarmWatchdog(frame_.ticket);
  t.jobs->Leave(outer_jobs_);
  if (frame_.outer == nullptr) JS::ClearKeptObjects(cx_);
  if (global_ != nullptr) JS::LeaveRealm(cx_, old_);
  UncapHeap(cx_);
  t.call = frame_.outer;
  if (t.call == nullptr) {
    t.engine_bytes = t.view_bytes = 0;
    t.measure_pending = false;
  } else if (PastDeadline(*t.call)) {
    // The watchdog's request may have been spent on this call: the outer one must stop too.
    JS_RequestInterruptCallback(cx_);
  }
}

bool CallRealm::RunJobs() { return t_state.jobs->Run(cx_, KeepRunningJobs); }

bool CallRealm::Expired() const { return PastDeadline(frame_); }

void EndCall(JSContext* cx) {
  ThreadState& t = t_state;
  ++t.calls_since_gc;
  if (t.call == nullptr && t.calls_since_gc >= (t.idle_steps ? kIdleCallsPerGC : kCallsPerGC)) Collect(cx);
}

void CollectDeadRealms() {
  JSContext* cx = t_state.cx;
  if (cx != nullptr && t_state.call == nullptr) Collect(cx);
}

void Idle() {
  JSContext* cx = ThreadContext();
  ThreadState& t = t_state;
  if (cx == nullptr || t.call != nullptr) return;
  t.idle_steps = true;
  if (t.calls_since_gc >= kCallsPerGC) Collect(cx);
  if (t.prepared->get() != nullptr) return;
  JS::RootedObject global(cx, NewCallGlobal(cx));
  if (global == nullptr) {
    JS_ClearPendingException(cx);
    return;
  }
  // The built-ins any script instantiation sets up first.
  JSAutoRealm realm(cx, global);
  if (JS::GetRealmObjectPrototype(cx) == nullptr || JS::GetRealmFunctionPrototype(cx) == nullptr ||
      JS::GetRealmArrayPrototype(cx) == nullptr) {
    JS_ClearPendingException(cx);
    return;
  }
  t.prepared->set(global);
}

bool RunBounded(JSContext* cx, std::chrono::nanoseconds limit, bool (*fn)(JSContext*, void*), void* data) {
  ThreadState& t = t_state;
  const bool capped = t.heap_capped;
  CallFrame frame;
  frame.outer = t.call;
  frame.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  bool ok = false;
  try {
    frame.ticket = ArmWatchdog(cx, frame.deadline);
    t.call = &frame;
    ok = fn(cx, data) && frame.stop == Stop::kNone;
  } catch (...) {
    ok = false;
  }
  DisarmWatchdog(frame.ticket);
  JS_ClearPendingException(cx);
  if (!capped) UncapHeap(cx);
  t.call = frame.outer;
  return ok;
}

}  // namespace script
