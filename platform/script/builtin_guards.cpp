#include "platform/script/builtin_guards.h"

#include <algorithm>

#include "platform/script/engine.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <js/Principals.h>
#pragma GCC diagnostic pop

namespace script {
namespace {

// What the engine's JSON parser takes, at most, per level of nesting (its stack entry and the
// vector of the level's values) and per character of text (a value's slot).
constexpr size_t kBytesPerJSONLevel = 256;
constexpr size_t kBytesPerJSONChar = 4;
// What compiling takes per character of source (syntax tree, bytecode, scopes).
constexpr size_t kBytesPerSourceChar = 64;

// How deep `text` nests arrays and objects (brackets inside strings do not count).
template <class Char>
size_t Nesting(const Char* text, size_t length) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < length; ++i) {
    Char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Weighs `bytes` of work against the call's allowance and deadline; false stops the call.
bool Affordable(JSContext* cx, size_t bytes) { return CallMayGoOn(cx) && FitsCallMemory(cx, bytes); }

// JSON.parse(text, reviver): the engine's own, once the text has been weighed.
bool GuardedParse(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedValue parse(cx, js::GetFunctionNativeReserved(&args.callee(), 0));
  JS::RootedString text(cx, JS::ToString(cx, args.get(0)));
  if (text == nullptr) return false;
  size_t length = JS_GetStringLength(text);
  // A text too long to afford is refused before it is made flat (which would copy it).
  if (length > SIZE_MAX / kBytesPerJSONChar || !Affordable(cx, length * kBytesPerJSONChar)) return false;
  JSLinearString* linear = JS_EnsureLinearString(cx, text);
  if (linear == nullptr) return false;
  size_t depth = 0;
  {
    JS::AutoCheckCannotGC nogc;
    depth = JS::LinearStringHasLatin1Chars(linear)
                ? Nesting(JS::GetLatin1LinearStringChars(nogc, linear), length)
                : Nesting(JS::GetTwoByteLinearStringChars(nogc, linear), length);
  }
  if (!Affordable(cx, length * kBytesPerJSONChar + depth * kBytesPerJSONLevel)) return false;
  JS::RootedValueArray<2> pass(cx);
  pass[0].setString(text);
  pass[1].set(args.get(1));
  return JS::Call(cx, args.thisv(), parse, pass, args.rval());
}

// Puts the guard in front of JSON.parse of `global`.
bool GuardJSON(JSContext* cx, JS::HandleObject global) {
  JS::RootedValue json(cx), parse(cx);
  if (!JS_GetProperty(cx, global, "JSON", &json) || !json.isObject()) return false;
  JS::RootedObject json_object(cx, &json.toObject());
  if (!JS_GetProperty(cx, json_object, "parse", &parse)) return false;
  JSFunction* guard = js::NewFunctionWithReserved(cx, GuardedParse, 2, 0, "parse");
  if (guard == nullptr) return false;
  JS::RootedObject guard_object(cx, JS_GetFunctionObject(guard));
  js::SetFunctionNativeReserved(guard_object, 0, parse);
  return JS_DefineProperty(cx, json_object, "parse", guard_object, 0);
}

bool IsJSON(JS::HandleId id) {
  return id.isString() && JS_LinearStringEqualsAscii(JS_ASSERT_STRING_IS_LINEAR(id.toString()), "JSON");
}

bool ResolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved) {
  if (!JS_ResolveStandardClass(cx, global, id, resolved)) return false;
  return !*resolved || !IsJSON(id) || GuardJSON(cx, global);
}

const JSClassOps kGlobalOps = {
    nullptr,                         // addProperty
    nullptr,                         // delProperty
    nullptr,                         // enumerate
    JS_NewEnumerateStandardClasses,  // newEnumerate
    ResolveGlobal,                   // resolve
    JS_MayResolveStandardClass,      // mayResolve
    nullptr,                         // finalize
    nullptr,                         // call
    nullptr,                         // construct
    JS_GlobalObjectTraceHook,        // trace
};
const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &kGlobalOps};

// eval and Function: the source text is weighed before it is compiled. A refusal leaves the
// engine's EvalError pending; the call is stopped, so the next safe point ends it.
bool AllowCode(JSContext* cx, JS::RuntimeCode kind, JS::HandleString code) {
  if (kind != JS::RuntimeCode::JS || code == nullptr) return false;
  size_t length = JS_GetStringLength(code);
  if (length <= SIZE_MAX / kBytesPerSourceChar && Affordable(cx, length * kBytesPerSourceChar)) return true;
  JS_RequestInterruptCallback(cx);
  return false;
}

const JSSecurityCallbacks kSecurityCallbacks = {AllowCode, nullptr};

}  // namespace

const JSClass& GuardedGlobalClass() { return kGlobalClass; }

void GuardCodeGeneration(JSContext* cx) { JS_SetSecurityCallbacks(cx, &kSecurityCallbacks); }

}  // namespace script
