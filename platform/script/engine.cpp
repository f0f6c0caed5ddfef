#include "platform/script/engine.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// The nursery (the young generation of the GC heap) stays between these. A small nursery is
// collected again and again while a built-in fills a large array or parses deep JSON, and each
// of those collections walks everything the built-in has made so far: with the engine's
// 256 KiB minimum, Object.keys of six million elements took half a minute. A large one is
// collected seldom, and the engine collects it when the memory its young objects hold outside
// it (an array's elements) reaches eight times its size: those collections are where a call's
// memory is looked at, so they must come every few tens of MiB.
constexpr uint32_t kMinNurseryBytes = 2u << 20;
constexpr uint32_t kMaxNurseryBytes = 8u << 20;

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
  uint32_t baseline_gc_bytes = 0;  // its GC heap
  bool reclaim_due = false;   // the last call used much: give it back when its realm is dead
  CallFrame* call = nullptr;  // the innermost call under way
  // What the calls under way have used, together (inner calls count toward the outer).
  size_t engine_bytes = 0;    // engine memory above the idle baseline, as last measured
  size_t view_bytes = 0;      // charged by the record views
  bool measure_pending = false;
  bool measuring = false;     // inside a measurement (its own collection must not ask again)
  size_t rss_at_measure = 0;  // the process's resident size at the call's last measurement (0: none yet)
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

// The process's resident size, read from the kernel (a few microseconds; 0 when it cannot be
// read). It counts every thread, so it only says when to measure the call precisely.
size_t ResidentBytes() {
  static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char text[128];
  const ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long size = 0, resident = 0;
  return std::sscanf(text, "%lu %lu", &size, &resident) == 2 ? resident * page : 0;
}

// At a collection during a call (they come with the volume the engine allocates): the call's
// memory is measured at the next safe point when the process has grown by kMemoryCheckBytes
// since the call's last measurement, or has not been measured in this call yet.
void MeasureIfGrown(JSContext* cx) {
  ThreadState& t = t_state;
  if (t.call == nullptr || t.measuring || t.measure_pending) return;
  if (t.rss_at_measure != 0 && ResidentBytes() < t.rss_at_measure + kMemoryCheckBytes) return;
  t.measure_pending = true;
  JS_RequestInterruptCallback(cx);
}

// Measures the calls' engine memory; over the limit, collects everything (garbage of earlier
// calls included) and measures again. False when the calls are over their limit.
bool CheckMemory(JSContext* cx) {
  ThreadState& t = t_state;
  auto measure = [&] {
    size_t now = EngineBytes(cx);
    t.engine_bytes = now > t.baseline_bytes ? now - t.baseline_bytes : 0;
    t.rss_at_measure = ResidentBytes();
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

// Whether a host asked to stop `c` or a call it is nested in.
bool Interrupted(const CallFrame* c) {
  for (; c != nullptr; c = c->isolated ? nullptr : c->outer) {
    if (c->interrupt != nullptr && c->interrupt->requested()) return true;
  }
  return false;
}

// Why `c` must stop now, from outside the engine (its deadline, a host's request).
Stop DueStop(const CallFrame& c) {
  if (Interrupted(&c)) return Stop::kInterrupted;
  return PastDeadline(c) ? Stop::kTimeBudget : Stop::kNone;
}

// From now on the engine allocates nothing in its GC heap (until the stopped call ends): a
// built-in that runs long without reaching a safe point fails at its next allocation.
void CapHeap(JSContext* cx) {
  ThreadState& t = t_state;
  if (t.heap_capped) return;
  t.heap_capped = true;
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, 1);
}

void UncapHeap(JSContext* cx) {
  ThreadState& t = t_state;
  if (!t.heap_capped) return;
  t.heap_capped = false;
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, kHeapLimitBytes);
  // A collection under the cap cannot give the nursery its memory back, and the engine then
  // runs without one (everything allocated straight in the collected heap, which also means
  // no more collections at the pace of allocation): it is made again now.
  if (JS_GetGCParameter(cx, JSGC_NURSERY_BYTES) == 0) JS::AutoDisableGenerationalGC again(cx);
}

// At the end of each collection, the one place a long built-in reliably passes through: a
// call past its deadline is stopped, and a stopped call gets no more memory.
void StopInCollection(JSContext* cx) {
  CallFrame* c = t_state.call;
  if (c == nullptr) return;
  if (c->stop == Stop::kNone) c->stop = DueStop(*c);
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
  if (progress != JS::GCNurseryProgress::GC_NURSERY_COLLECTION_END) return;
  StopInCollection(cx);
  MeasureIfGrown(cx);
}

// The engine ran out of memory (its GC heap cap, or malloc failed): the call ends, even if the
// script catches the error. Past the deadline, the time budget is why.
void OnOutOfMemory(JSContext* cx, void*) {
  CallFrame* c = t_state.call;
  if (c == nullptr || c->stop != Stop::kNone) return;
  Stop due = DueStop(*c);
  c->stop = due != Stop::kNone ? due : Stop::kOutOfMemory;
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

// The options of every call's realm (and of the anchor's, so that the standard names listed
// on it are a call's).
JS::RealmOptions CallRealmOptions() {
  JS::RealmOptions options;
  options.creationOptions()
      .setWeakRefsEnabled(JS::WeakRefSpecifier::EnabledWithoutCleanupSome)
      .setSharedMemoryAndAtomicsEnabled(true);
  return options;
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
  JS_SetGCParameter(cx, JSGC_MAX_NURSERY_BYTES, kMaxNurseryBytes);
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
  JS::RealmOptions options = CallRealmOptions();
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
  {
    // Listed on the anchor, never on a call's global: listing resolves some names there.
    JSAutoRealm realm(cx, anchor);
    if (!ListStandardNames(cx, *t_state.zone_anchor)) {
      JS_ClearPendingException(cx);
      t_state.stencils.reset();
      t_state.prepared.reset();
      t_state.zone_anchor.reset();
      t_state.jobs.reset();
      JS_DestroyContext(cx);
      t_state.error = base::Error::New("script engine: cannot create a context: out of memory");
      return nullptr;
    }
  }
  t_state.baseline_bytes = EngineBytes(cx);
  t_state.baseline_gc_bytes = JS_GetGCParameter(cx, JSGC_BYTES);
  return cx;
}

// A new global for a call: a realm of its own in the thread's compartment.
JSObject* NewCallGlobal(JSContext* cx) {
  JS::RealmOptions options = CallRealmOptions();
  options.creationOptions().setExistingCompartment(*t_state.zone_anchor);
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
  if (c->stop == Stop::kNone) c->stop = DueStop(*c);
  return c->stop == Stop::kNone;
}

bool MayFlatten(JSContext* cx, JSString* s) {
  if (JS_StringIsLinear(s)) return true;
  const size_t bytes = JS_GetStringLength(s) * (JS::StringHasLatin1Chars(s) ? 1 : sizeof(char16_t));
  return CallMayGoOn(cx) && FitsCallMemory(cx, bytes);
}

void CallInterrupt::Request() {
  std::lock_guard lock(mu_);
  requested_.store(true, std::memory_order_relaxed);
  // Under the lock, so the context is alive: the call unregisters under it before it ends.
  if (cx_ != nullptr) JS_RequestInterruptCallback(cx_);
}

Stop CallStop() { return t_state.call != nullptr ? t_state.call->stop : Stop::kNone; }

bool InNestedCall() {
  const CallFrame* c = t_state.call;
  return c != nullptr && !c->isolated && c->outer != nullptr;
}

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
  if (limits.interrupt != nullptr) {
    frame_.interrupt = limits.interrupt;
    std::lock_guard lock(limits.interrupt->mu_);
    interrupt_outer_cx_ = limits.interrupt->cx_;
    limits.interrupt->cx_ = cx;
  }
  if (t.call == nullptr) {
    t.engine_bytes = t.view_bytes = 0;
    t.measure_pending = false;
    t.rss_at_measure = 0;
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
  if (frame_.interrupt != nullptr) {
    std::lock_guard lock(frame_.interrupt->mu_);
    frame_.interrupt->cx_ = interrupt_outer_cx_;
  }
  t.jobs->Leave(outer_jobs_);
  if (frame_.outer == nullptr) JS::ClearKeptObjects(cx_);
  if (global_ != nullptr) JS::LeaveRealm(cx_, old_);
  UncapHeap(cx_);
  t.call = frame_.outer;
  if (t.call == nullptr) {
    // A call that used much gives it back once its realm is dead (EndCall).
    // (Only a call that was measured, because it made the engine collect, can have used much.)
    t.reclaim_due = t.reclaim_due || frame_.stop == Stop::kOutOfMemory ||
                    (t.rss_at_measure != 0 && (CallBytes() > kReclaimAboveBytes ||
                                               JS_GetGCParameter(cx_, JSGC_BYTES) > t.baseline_gc_bytes + kReclaimAboveBytes));
    t.engine_bytes = t.view_bytes = 0;
    t.measure_pending = false;
  } else if (DueStop(*t.call) != Stop::kNone) {
    // The request (watchdog's, host's) may have been spent on this call: the outer one must stop too.
    JS_RequestInterruptCallback(cx_);
  }
}

bool CallRealm::RunJobs() { return t_state.jobs->Run(cx_, KeepRunningJobs); }

bool CallRealm::Expired() const { return PastDeadline(frame_); }

// After a call that used much: everything collected, the GC heap shrunk, and the pages the
// allocator keeps free given back to the system.
void Reclaim(JSContext* cx) {
  ThreadState& t = t_state;
  t.reclaim_due = false;
  t.calls_since_gc = 0;
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Shrink, JS::GCReason::API);
  malloc_trim(0);
}

void EndCall(JSContext* cx) {
  ThreadState& t = t_state;
  ++t.calls_since_gc;
  if (t.call != nullptr) return;
  if (t.reclaim_due) {
    Reclaim(cx);
  } else if (t.calls_since_gc >= (t.idle_steps ? kIdleCallsPerGC : kCallsPerGC)) {
    Collect(cx);
  }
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
  frame.isolated = true;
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
