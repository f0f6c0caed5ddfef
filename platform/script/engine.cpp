#include "platform/script/engine.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/base/format.h"

namespace script {
namespace {

// Process lifetime: JS_Init once, on the first call of any thread.
std::once_flag g_init_once;
bool g_init_ok = false;

// Thread lifetime: the context, destroyed when the thread ends. Every Rooted of the thread
// is gone by then, because they live on the stack of calls that have returned.
struct ThreadState {
  JSContext* cx = nullptr;
  size_t malloc_base = 0;     // malloc'd bytes of the process at the call's first collection
  bool over_limit = false;    // the call has outgrown kMallocLimitBytes
  base::Error error;
  std::exception_ptr stashed;
  // A global that only anchors the thread's compartment: every call's global is a new realm
  // in it, which is much cheaper than a new compartment and zone per call.
  JS::PersistentRootedObject* zone_anchor = nullptr;
  int calls_since_gc = 0;
  ~ThreadState() {
    delete zone_anchor;  // before the context it is rooted in
    if (cx != nullptr) JS_DestroyContext(cx);
  }
};
thread_local ThreadState t_state;

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// Bytes the process has from malloc now (small blocks and mapped chunks).
size_t MallocInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The engine's heap limit covers only its GC heap; the elements of big arrays and the like
// come from malloc. After each collection, a call that has made the process grow by more
// than kMallocLimitBytes is stopped at its next interrupt check.
void OnGC(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
  if (status != JSGC_END || t_state.over_limit) return;
  size_t in_use = MallocInUse();  // not cheap, so not measured at every call's start
  if (t_state.malloc_base == 0) {
    t_state.malloc_base = in_use;
  } else if (in_use > t_state.malloc_base + kMallocLimitBytes) {
    t_state.over_limit = true;
    JS_RequestInterruptCallback(cx);
  }
}

bool OnInterrupt(JSContext*) { return !t_state.over_limit; }  // false stops the script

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
  JSContext* cx = JS_NewContext(kHeapLimitBytes);
  if (cx == nullptr) {
    t_state.error = base::Error::New("script engine: cannot create a context: out of memory");
    return nullptr;
  }
  JS_SetNativeStackQuota(cx, kStackQuotaBytes);
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, kHeapLimitBytes);
  JS_SetGCCallback(cx, OnGC, nullptr);
  JS_AddInterruptCallback(cx, OnInterrupt);
  if (!JS::InitSelfHostedCode(cx)) {
    JS_DestroyContext(cx);
    t_state.error = base::Error::New("script engine: cannot initialise the built-ins");
    return nullptr;
  }
  JS::RealmOptions options;
  JSObject* anchor = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options);
  if (anchor == nullptr) {
    JS_DestroyContext(cx);
    t_state.error = base::Error::New("script engine: cannot create a context: out of memory");
    return nullptr;
  }
  t_state.zone_anchor = new JS::PersistentRootedObject(cx, anchor);
  return cx;
}

std::string Utf8(JSContext* cx, JSString* s) {
  if (s == nullptr) return {};
  JS::RootedString rs(cx, s);
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, rs);
  if (!chars) {
    JS_ClearPendingException(cx);
    return {};
  }
  return chars.get();
}

// The byte offset of line `line` (1-based), column `column` (1-based) in `source`.
size_t Offset(std::string_view source, uint32_t line, uint32_t column) {
  size_t pos = 0;
  for (uint32_t l = 1; l < line && pos < source.size(); ++l) {
    size_t nl = source.find('\n', pos);
    if (nl == std::string_view::npos) return source.size();
    pos = nl + 1;
  }
  if (column > 0) pos += column - 1;
  return pos < source.size() ? pos : source.size();
}

const char* ErrorName(int16_t type) {
  switch (type) {
    case JSEXN_INTERNALERR: return "InternalError";
    case JSEXN_AGGREGATEERR: return "AggregateError";
    case JSEXN_EVALERR: return "EvalError";
    case JSEXN_RANGEERR: return "RangeError";
    case JSEXN_REFERENCEERR: return "ReferenceError";
    case JSEXN_SYNTAXERR: return "SyntaxError";
    case JSEXN_TYPEERR: return "TypeError";
    case JSEXN_URIERR: return "URIError";
    default: return "Error";
  }
}

// The string form of a thrown value, without running script code.
std::string ValueText(JSContext* cx, JS::HandleValue v, JSErrorReport* report) {
  if (v.isString()) return Utf8(cx, v.toString());
  if (v.isSymbol()) {
    return "Symbol(" + Utf8(cx, JS::GetSymbolDescription(JS::RootedSymbol(cx, v.toSymbol()))) + ")";
  }
  if (!v.isObject()) return Utf8(cx, JS::ToString(cx, v));  // primitives: no script runs
  if (report != nullptr) {
    // An Error object: its kind and message, as Error.prototype.toString gives them (a
    // script's own name getter or toString is not consulted).
    std::string name = ErrorName(report->exnType);
    std::string message = report->message() ? report->message().c_str() : "";
    if (message.empty()) return name;
    return name + ": " + message;
  }
  JS::RootedObject obj(cx, &v.toObject());
  const char* cls = JS::GetClass(obj)->name;
  return base::Sprintf("[object %s]", cls);
}

base::Error RunError(JSContext* cx, const JS::ExceptionStack& es, std::string_view source) {
  JS::RootedObject exc(cx, es.exception().isObject() ? &es.exception().toObject() : nullptr);
  JSErrorReport* report = exc ? JS_ErrorFromException(cx, exc) : nullptr;
  std::string text = ValueText(cx, es.exception(), report);

  std::string function = "<top-level>";
  std::string file = "boss_hook_action.js";
  uint32_t line = 0, column = 0;
  JS::RootedObject frame(cx, es.stack());
  if (frame) {
    JS::RootedString name(cx);
    JS::RootedString src(cx);
    JSPrincipals* principals = nullptr;
    if (JS::GetSavedFrameFunctionDisplayName(cx, principals, frame, &name) == JS::SavedFrameResult::Ok &&
        name) {
      function = Utf8(cx, name);
    }
    if (JS::GetSavedFrameSource(cx, principals, frame, &src) == JS::SavedFrameResult::Ok && src) {
      file = Utf8(cx, src);
    }
    JS::GetSavedFrameLine(cx, principals, frame, &line);
    JS::GetSavedFrameColumn(cx, principals, frame, &column);
  } else if (report != nullptr && report->filename) {
    line = report->lineno;
    column = report->column;
    file = report->filename;
  } else {
    return base::Error::New(text);  // no position known (the engine's own "out of memory")
  }
  return base::Error::New(base::Sprintf("%s at %s (%s:%d:%d(%d))", text, function, file, line,
                                        column, Offset(source, line, column)));
}

base::Error CompileError(JSContext* cx, const JS::ExceptionStack& es, std::string_view source) {
  JS::RootedObject exc(cx, es.exception().isObject() ? &es.exception().toObject() : nullptr);
  JSErrorReport* report = exc ? JS_ErrorFromException(cx, exc) : nullptr;
  if (report == nullptr) return RunError(cx, es, source);
  std::string message = report->message() ? report->message().c_str() : "syntax error";
  // The parser counts columns from 0; lines and columns are shown counting from 1.
  return base::Error::New(base::Sprintf("%s: Line %d:%d %s",
                                        report->filename ? report->filename : "boss_hook_action.js",
                                        report->lineno, report->column + 1, message));
}

}  // namespace

JSContext* ThreadContext() {
  if (t_state.cx == nullptr && !t_state.error) t_state.cx = NewContext();
  return t_state.cx;
}

base::Error StartError() { return t_state.error; }

void StashCppException(JSContext*, std::exception_ptr e) {
  if (!t_state.stashed) t_state.stashed = std::move(e);
}

CallRealm::CallRealm(JSContext* cx) : cx_(cx), global_(cx) {
  JS::RealmOptions options;
  options.creationOptions().setExistingCompartment(*t_state.zone_anchor);
  global_ = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options);
  if (global_ == nullptr) {
    JS_ClearPendingException(cx);
    error_ = base::Error::New("out of memory");
    return;
  }
  old_ = JS::EnterRealm(cx, global_);
  t_state.malloc_base = 0;
  t_state.over_limit = false;
}

CallRealm::~CallRealm() {
  if (global_ != nullptr) JS::LeaveRealm(cx_, old_);
}

void EndCall(JSContext* cx) {
  if (++t_state.calls_since_gc < kCallsPerGC) return;
  t_state.calls_since_gc = 0;
  // Only the thread's zone: the atoms and the built-ins' code need no sweeping.
  JS::PrepareZoneForGC(cx, js::GetObjectZoneFromAnyThread(*t_state.zone_anchor));
  JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
}

base::Error TakeError(JSContext* cx, Phase phase, std::string_view source) {
  if (t_state.stashed) {
    std::exception_ptr e = std::move(t_state.stashed);
    t_state.stashed = nullptr;
    JS_ClearPendingException(cx);
    std::rethrow_exception(e);
  }
  if (!JS_IsExceptionPending(cx)) return base::Error::New("out of memory");
  JS::ExceptionStack es(cx);
  if (!JS::StealPendingExceptionStack(cx, &es)) {
    JS_ClearPendingException(cx);
    return base::Error::New("out of memory");
  }
  return phase == Phase::kCompile ? CompileError(cx, es, source) : RunError(cx, es, source);
}

}  // namespace script
