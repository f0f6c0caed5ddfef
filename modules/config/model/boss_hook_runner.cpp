#include "modules/config/model/boss_hook_runner.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include "modules/config/model/boss_hook_view.h"
#include "platform/base/format.h"
#include "platform/script/engine.h"
#include "platform/script/error_report.h"
#include "platform/script/call_global.h"
#include "platform/script/stencil_cache.h"
#include "platform/script/native.h"
#include "platform/script/record_view.h"

namespace model {
namespace {

// The compile options keep a pointer to the name, so it must outlive the compile.
constexpr const char* kScriptName = "boss_hook_action.js";
constexpr const char* kHookNames[] = {"hookAction", "HookAction", "hookaction"};

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes give U+FFFD.
char32_t NextRune(const std::string& s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0 || i + extra > s.size()) return 0xFFFD;
  char32_t r = c & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return r;
}

// White space as the script language knows it (including line terminators).
bool IsBlank(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = NextRune(s, i);
    bool space = r == ' ' || (r >= 0x09 && r <= 0x0D) || r == 0xA0 || r == 0x1680 ||
                 (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
                 r == 0x205F || r == 0x3000 || r == 0xFEFF;
    if (!space) return false;
  }
  return true;
}

// What the bound functions of a call act on.
struct CallData {
  BossHookActionContext* ctx;
  const std::function<void(std::string_view)>* log;
};

// The data of the call a bound function belongs to (nullptr once the call is over). Read it
// before rval(), which shares the callee's slot.
CallData* BoundData(const JS::CallArgs& args) { return static_cast<CallData*>(script::HostData(&args.callee())); }

// useSkill / switchPet: the argument as a 64-bit integer, low 32 bits to the callback.
template <std::function<void(uint32_t)> BossHookActionContext::*Callback>
bool CallBack(JSContext* cx, JS::CallArgs& args) {
  CallData* data = BoundData(args);
  args.rval().setUndefined();
  if (data == nullptr || !(data->ctx->*Callback) || args.length() == 0) return true;
  double d = 0;
  if (!script::ToNumberBounded(cx, args[0], &d)) return false;
  int64_t n = 0;
  if (std::isnan(d)) {
    n = 0;
  } else if (d >= 9223372036854775807.0) {
    n = std::numeric_limits<int64_t>::max();
  } else if (d <= -9223372036854775808.0) {
    n = std::numeric_limits<int64_t>::min();
  } else {
    n = static_cast<int64_t>(d);  // truncates toward zero
  }
  if (n < 0) return true;
  // Nothing reaches the battle once the call is over its budget.
  if (!script::CallMayGoOn(cx)) return false;
  auto& fn = data->ctx->*Callback;
  if (fn) fn(static_cast<uint32_t>(n));
  return true;
}

// console.log: the arguments' string forms joined by spaces, one line, cut to kMaxLogLineBytes
// before anything is copied.
constexpr size_t kMaxLogLineBytes = 4096;
bool Log(JSContext* cx, JS::CallArgs& args) {
  CallData* data = BoundData(args);
  args.rval().setUndefined();
  if (data == nullptr || data->log == nullptr || !*data->log) return true;
  std::string line;
  JS::RootedString text(cx);
  for (unsigned i = 0; i < args.length() && line.size() < kMaxLogLineBytes; ++i) {
    if (i > 0) line += ' ';
    const size_t room = kMaxLogLineBytes - std::min(line.size(), kMaxLogLineBytes);
    if (args[i].isSymbol()) {
      line += script::DescribeValue(cx, args[i], room);
      continue;
    }
    text = JS::ToString(cx, args[i]);  // an object's own toString may run
    if (text == nullptr) return false;
    line += script::Utf8Text(cx, text, room);
  }
  if (line.size() > kMaxLogLineBytes) line.resize(kMaxLogLineBytes);
  if (!script::CallMayGoOn(cx)) return false;
  (*data->log)(line);
  return true;
}

// useSkill, switchPet and console, defined on a call's global when its script first looks for them.
const script::HostFunction kFunctions[] = {
    {"useSkill", nullptr, script::Native<CallBack<&BossHookActionContext::UseSkillFn>>, 1},
    {"switchPet", nullptr, script::Native<CallBack<&BossHookActionContext::SwitchPetFn>>, 1},
    {"console", "log", script::Native<Log>, 0},
};

// Finds the hook: the first callable value under one of the names, on the global or among
// its top-level let/const bindings. False only for an uncatchable failure.
bool FindHook(JSContext* cx, JS::HandleObject global, JS::MutableHandleValue hook) {
  JS::RootedObject lexical(cx, JS_GlobalLexicalEnvironment(global));
  JS::RootedValue v(cx);
  for (const char* name : kHookNames) {
    for (JS::HandleObject scope : {global, JS::HandleObject(lexical)}) {
      if (!JS_GetProperty(cx, scope, name, &v)) {
        if (!JS_IsExceptionPending(cx)) return false;
        JS_ClearPendingException(cx);  // a throwing getter is passed over like any non-function
        continue;
      }
      if (v.isObject() && JS::IsCallable(&v.toObject())) {
        hook.set(v);
        return true;
      }
    }
  }
  hook.setUndefined();
  return true;
}

// The hook's argument for `arg`.
bool ArgValue(JSContext* cx, script::ViewScope& scope, const HookActionArg& arg, JS::MutableHandleValue out) {
  if (auto* ctx = std::get_if<BossHookActionContext*>(&arg)) {
    return BossHookActionContextView(cx, scope, *ctx, out);
  }
  if (auto* flag = std::get_if<bool>(&arg)) {
    out.setBoolean(*flag);
  } else if (auto* number = std::get_if<double>(&arg)) {
    out.setNumber(*number);
  } else if (auto* text = std::get_if<std::string>(&arg)) {
    return script::FromText(cx, *text, out);
  } else {
    out.setNull();
  }
  return true;
}

// The answer when the hook gives undefined or null.
bool Fallback(const HookActionArg& arg) {
  if (auto* ctx = std::get_if<BossHookActionContext*>(&arg)) return *ctx == nullptr || (*ctx)->HookAction;
  if (auto* flag = std::get_if<bool>(&arg)) return *flag;
  return true;
}

HookStop StopOf(script::Stop stop) {
  switch (stop) {
    case script::Stop::kTimeBudget: return HookStop::kBudget;
    case script::Stop::kOutOfMemory: return HookStop::kMemory;
    case script::Stop::kInterrupted: return HookStop::kInterrupted;
    case script::Stop::kNone: break;
  }
  return HookStop::kError;
}

HookAnswer Fail(base::Error e, HookStop stop = HookStop::kError) {
  return HookAnswer{false, std::move(e), stop};
}

// `failure` under the runner's words for the phase that failed ("run boss script: %w").
HookAnswer Fail(const char* format, script::ScriptFailure failure) {
  return HookAnswer{false, base::Errorf(format, std::move(failure.error)), StopOf(failure.stop), failure.line,
                    failure.column};
}

HookAnswer Run(JSContext* cx, const std::string& text, const HookActionArg& arg, const HookRunOptions& options) {
  script::CallRealm realm(cx, script::CallLimits{options.time_limit, options.interrupt});
  if (!realm.ok()) return Fail(base::Errorf("compile boss script: %w", realm.Error()), HookStop::kMemory);
  JS::HandleObject global = realm.global();

  CallData data{nullptr, &options.log};
  if (auto* p = std::get_if<BossHookActionContext*>(&arg)) data.ctx = *p;
  script::ViewScope scope(cx);  // detaches every view when the call is over
  // Unbinds the functions when the call is over, however it ends.
  struct Unbind {
    JS::HandleObject global;
    void Now() { script::ClearHostData(global); }
    ~Unbind() { Now(); }
  } unbind{global};
  JS::RootedObject called(cx);  // the hook, once it is called
  // A failed call: the script loses its hold on the battle (views, functions) before its
  // thrown value is turned into text, which may run the script's own code. Past the deadline
  // the call failed for want of time, whatever was thrown.
  auto fail = [&](const char* format, script::Phase phase) {
    scope.Detach();
    unbind.Now();
    if (phase == script::Phase::kRun) script::CallMayGoOn(cx);
    return Fail(format, script::TakeFailure(cx, phase, kScriptName, text, called));
  };

  // Compiling takes many times the text's size, and the compiler never stops to look at the
  // call's limits: a text too long to afford is refused before it starts.
  if (!script::AffordsCompiling(cx, text.size())) {
    return Fail(base::Errorf("compile boss script: %w", base::Error::New("out of memory")), HookStop::kMemory);
  }
  JS::RootedScript compiled(cx, script::ThreadStencils().Instantiate(cx, kScriptName, text));
  if (!compiled) return fail("compile boss script: %w", script::Phase::kCompile);
  if (data.ctx != nullptr) script::SetHostFunctions(global, kFunctions, std::size(kFunctions), &data);

  // The top-level code, then the promise jobs it queued.
  JS::RootedValue result(cx);
  if (!JS_ExecuteScript(cx, compiled, &result) || !realm.RunJobs()) return fail("run boss script: %w", script::Phase::kRun);
  JS::RootedValue hook(cx);
  if (!FindHook(cx, global, &hook)) return fail("run boss script: %w", script::Phase::kRun);
  if (hook.isUndefined()) return Fail(base::Error::New("boss script function not found: hookAction"));

  // The hook, then the jobs it queued: an async hook's answer is what its promise settles to.
  called = &hook.toObject();
  JS::RootedValue value(cx);
  if (!ArgValue(cx, scope, arg, &value) ||
      !JS::Call(cx, JS::UndefinedHandleValue, hook, JS::HandleValueArray(value), &result) || !realm.RunJobs()) {
    return fail("execute boss hookAction: %w", script::Phase::kRun);
  }
  // A call that ends after its deadline failed, even when the last of its work was done
  // inside a built-in that never let the engine stop it.
  if (!script::CallMayGoOn(cx)) return fail("execute boss hookAction: %w", script::Phase::kRun);
  if (result.isObject()) {
    JS::RootedObject promise(cx, &result.toObject());
    if (JS::IsPromiseObject(promise)) {
      switch (JS::GetPromiseState(promise)) {
        case JS::PromiseState::Fulfilled:
          result = JS::GetPromiseResult(promise);
          break;
        case JS::PromiseState::Rejected:
          scope.Detach();
          unbind.Now();
          return Fail("execute boss hookAction: %w", script::RejectionFailure(cx, promise, kScriptName, text, called));
        case JS::PromiseState::Pending:
          return Fail(base::Error::New("execute boss hookAction: the hook's promise never settles"));
      }
    }
  }
  if (result.isNullOrUndefined()) return HookAnswer{Fallback(arg), {}};
  return HookAnswer{JS::ToBoolean(result), {}};
}

}  // namespace

HookAnswer RunHookActionScript(const std::string* script, HookActionArg hookAction) {
  return RunHookActionScript(script, std::move(hookAction), HookRunOptions{});
}

HookAnswer RunHookActionScript(const std::string* script, HookActionArg hookAction, const HookRunOptions& options) {
  if (script == nullptr || IsBlank(*script)) return HookAnswer{true, {}};
  const auto start = std::chrono::steady_clock::now();
  JSContext* cx = script::ThreadContext();
  if (cx == nullptr) return Fail(base::Errorf("compile boss script: %w", script::StartError()));
  HookAnswer answer = Run(cx, *script, hookAction, options);
  script::EndCall(cx);
  answer.elapsed = std::chrono::steady_clock::now() - start;
  return answer;
}

const char* HookStopName(HookStop stop) {
  switch (stop) {
    case HookStop::kNone: return "";
    case HookStop::kBudget: return "budget";
    case HookStop::kMemory: return "memory";
    case HookStop::kError: return "error";
    case HookStop::kInterrupted: return "interrupted";
  }
  return "";
}

void HookRunnerIdle() { script::Idle(); }

}  // namespace model
