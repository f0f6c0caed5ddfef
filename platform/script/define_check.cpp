/*
 * Answers whether a script compiles and leaves one of the wanted functions behind, by actually
 * running it in a throwaway realm. CheckDefines settles blank sources itself and hands the rest to
 * Check, which compiles, binds the stubs, executes, drains the promise jobs and searches, turning
 * the first step that fails into the outcome. The realm lives exactly as long as Check, so the
 * closing EndCall finds it already dead.
 */
#include "platform/script/define_check.h"

#include "platform/base/utf8.h"
#include "platform/script/engine.h"
#include "platform/script/error_report.h"
#include "platform/script/stencil_cache.h"

namespace script {
namespace {

// White space and line terminators as the script language knows them.
bool IsScriptBlank(const std::string& s) {
  // An empty string never enters the loop and counts as blank.
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(rest, size);
    const bool space = r == ' ' || (r >= 0x09 && r <= 0x0D) || r == 0xA0 || r == 0x1680 ||
                       (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
                       r == 0x3000 || r == 0xFEFF;
    if (!space) return false;
    rest.remove_prefix(size);
  }
  return true;
}

bool DoNothing(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgsFromVp(argc, vp).rval().setUndefined();
  return true;
}

// Defines the stub `name` ("f", or "object.method") on `global`.
bool DefineStub(JSContext* cx, JS::HandleObject global, std::string_view name) {
  const size_t dot = name.find('.');
  // Only the first dot splits: "a.b" puts method "b" on object "a".
  if (dot == std::string_view::npos) {
    return JS_DefineFunction(cx, global, std::string(name).c_str(), DoNothing, 1, 0) != nullptr;
  }
  const std::string object(name.substr(0, dot));
  JS::RootedValue existing(cx);
  if (!JS_GetProperty(cx, global, object.c_str(), &existing)) return false;
  // An object already there is kept, so the stubs "a.b" and "a.c" end up on one holder; any other
  // value gives way to a new plain object.
  JS::RootedObject holder(cx, existing.isObject() ? &existing.toObject() : JS_NewPlainObject(cx));
  // Attributes 0 leave the property writable and configurable, so a later stub can define it again
  // and the script can replace it.
  if (holder == nullptr || !JS_DefineProperty(cx, global, object.c_str(), holder, 0)) return false;
  return JS_DefineFunction(cx, holder, std::string(name.substr(dot + 1)).c_str(), DoNothing, 1, JSPROP_ENUMERATE) !=
         nullptr;
}

// The first of `names` that holds a callable value, on the global or among its top-level
// let/const bindings; nullptr when none does. False only for an uncatchable failure.
bool FindFunction(JSContext* cx, JS::HandleObject global, std::span<const char* const> names, const char** found) {
  JS::RootedObject lexical(cx, JS_GlobalLexicalEnvironment(global));
  JS::RootedValue v(cx);
  *found = nullptr;
  for (const char* name : names) {
    // Top-level let and const bindings are not properties of the global, hence the second scope.
    // Both are tried before the next name: with names "a", "b" and a script `const a = () => 1;
    // function b() {}`, "a" wins.
    for (JS::HandleObject scope : {global, JS::HandleObject(lexical)}) {
      if (!JS_GetProperty(cx, scope, name, &v)) {
        // Failure with nothing pending means the call was stopped.
        if (!JS_IsExceptionPending(cx)) return false;
        JS_ClearPendingException(cx);  // a throwing getter counts as no function
        continue;
      }
      if (v.isObject() && JS::IsCallable(&v.toObject())) {
        *found = name;
        return true;
      }
    }
  }
  return true;
}

DefineCheck Check(JSContext* cx, const std::string& source, const char* name, std::span<const char* const> functions,
                  std::span<const char* const> stubs, std::chrono::nanoseconds budget) {
  // The budget counts from here, so it covers compiling and the final search too.
  CallRealm realm(cx, CallLimits{budget});
  if (!realm.ok()) return {DefineCheck::Outcome::kCompile, "", realm.Error()};
  JS::RootedScript compiled(cx, ThreadStencils().Instantiate(cx, name, source));
  if (!compiled) return {DefineCheck::Outcome::kCompile, "", TakeError(cx, Phase::kCompile, name, source)};
  for (const char* stub : stubs) {
    if (!DefineStub(cx, realm.global(), stub)) {
      return {DefineCheck::Outcome::kRun, "", TakeError(cx, Phase::kRun, name, source)};
    }
  }
  JS::RootedValue result(cx);
  const char* found = nullptr;
  // The search comes after the jobs, so a function assigned in a promise reaction counts.
  if (!JS_ExecuteScript(cx, compiled, &result) || !realm.RunJobs() ||
      !FindFunction(cx, realm.global(), functions, &found)) {
    return {DefineCheck::Outcome::kRun, "", TakeError(cx, Phase::kRun, name, source)};
  }
  if (found == nullptr) return {DefineCheck::Outcome::kNotFound, "", {}};
  return {DefineCheck::Outcome::kDefined, found, {}};
}

}  // namespace

DefineCheck CheckDefines(const std::string& source, const char* name, std::span<const char* const> functions,
                         std::span<const char* const> stubs, std::chrono::nanoseconds budget) {
  // Tested first, so a blank source never starts the engine.
  if (IsScriptBlank(source)) return {};
  JSContext* cx = ThreadContext();
  if (cx == nullptr) return {DefineCheck::Outcome::kCompile, "", StartError()};
  DefineCheck out = Check(cx, source, name, functions, stubs, budget);
  EndCall(cx);
  return out;
}

}  // namespace script
