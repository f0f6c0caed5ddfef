#include "platform/script/call_global.h"

#include <algorithm>
#include <cstring>
#include <vector>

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

// The atoms that may name a standard class or built-in of a global, sorted; listed once per
// thread (their atoms live as long as the engine) by ListStandardNames.
thread_local std::vector<uintptr_t> t_standard_names;

// Whether `id` may name a standard class or built-in of the global. Looking a name up among
// them is the engine's slowest part of defining a global (the hook, useSkill), so other
// names pass at once.
bool MayBeStandard(JS::HandleId id) {
  if (t_standard_names.empty()) return true;
  return !id.isAtom() || std::binary_search(t_standard_names.begin(), t_standard_names.end(), id.get().asRawBits());
}

// The application slots of a call's global.
enum GlobalSlot : uint32_t {
  kSlotHostFunctions,  // PrivateValue: the HostFunction array (undefined: none)
  kSlotHostCount,      // Int32: how many
  kSlotHostData,       // PrivateValue: the data host functions find (undefined: none)
  kSlotHostDefined,    // Int32: a bit for each host function defined already
};
static_assert(kSlotHostDefined < JSCLASS_GLOBAL_APPLICATION_SLOTS);

// The host function `id` names on `global`, or nullptr.
const HostFunction* FindHostFunction(JSObject* global, jsid id) {
  if (!id.isAtom()) return nullptr;
  const JS::Value& functions = JS::GetReservedSlot(global, kSlotHostFunctions);
  if (functions.isUndefined()) return nullptr;
  const auto* begin = static_cast<const HostFunction*>(functions.toPrivate());
  const int32_t count = JS::GetReservedSlot(global, kSlotHostCount).toInt32();
  JSLinearString* name = JS_ASSERT_STRING_IS_LINEAR(id.toString());
  for (const HostFunction* f = begin; f != begin + count; ++f) {
    if (JS_LinearStringEqualsAscii(name, f->name)) return f;
  }
  return nullptr;
}

// Defines the host function `f` on `global`: the function itself, or the object under its
// name with every method of that name among `functions[0, count)`.
bool DefineHost(JSContext* cx, JS::HandleObject global, const HostFunction* functions, int32_t count,
                const HostFunction& f) {
  if (f.method == nullptr) return JS_DefineFunction(cx, global, f.name, f.native, f.nargs, 0) != nullptr;
  JS::RootedObject holder(cx, JS_NewPlainObject(cx));
  if (holder == nullptr) return false;
  for (const HostFunction* g = functions; g != functions + count; ++g) {
    if (g->method != nullptr && std::strcmp(g->name, f.name) == 0 &&
        JS_DefineFunction(cx, holder, g->method, g->native, g->nargs, JSPROP_ENUMERATE) == nullptr) {
      return false;
    }
  }
  return JS_DefineProperty(cx, global, f.name, holder, 0);
}

bool ResolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved) {
  *resolved = false;
  if (const HostFunction* f = FindHostFunction(global, id)) {
    // Once only: a script that deletes one does not get it back.
    const auto* first = static_cast<const HostFunction*>(JS::GetReservedSlot(global, kSlotHostFunctions).toPrivate());
    const int32_t count = JS::GetReservedSlot(global, kSlotHostCount).toInt32();
    int32_t bits = 0;
    for (const HostFunction* g = first; g != first + count; ++g) {
      if (std::strcmp(g->name, f->name) == 0) bits |= int32_t{1} << (g - first);
    }
    const int32_t defined = JS::GetReservedSlot(global, kSlotHostDefined).toInt32();
    if ((defined & bits) != 0) return true;
    JS::SetReservedSlot(global, kSlotHostDefined, JS::Int32Value(defined | bits));
    if (!DefineHost(cx, global, first, count, *f)) return false;
    *resolved = true;
    return true;
  }
  if (!MayBeStandard(id)) return true;
  if (!JS_ResolveStandardClass(cx, global, id, resolved)) return false;
  return !*resolved || !IsJSON(id) || GuardJSON(cx, global);
}

// Whether resolving `id` might define something; without an object, host functions might.
bool MayResolveGlobal(const JSAtomState& names, jsid id, JSObject* maybe_global) {
  if (JS_MayResolveStandardClass(names, id, maybe_global)) return true;
  return maybe_global == nullptr ? id.isAtom() : FindHostFunction(maybe_global, id) != nullptr;
}

// The standard classes not yet resolved and, for a listing of every property, the host
// functions.
bool EnumerateGlobal(JSContext* cx, JS::HandleObject global, JS::MutableHandleIdVector properties,
                     bool enumerable_only) {
  if (!JS_NewEnumerateStandardClasses(cx, global, properties, enumerable_only)) return false;
  if (enumerable_only) return true;
  const JS::Value& functions = JS::GetReservedSlot(global, kSlotHostFunctions);
  if (functions.isUndefined()) return true;
  const auto* begin = static_cast<const HostFunction*>(functions.toPrivate());
  const int32_t count = JS::GetReservedSlot(global, kSlotHostCount).toInt32();
  for (const HostFunction* f = begin; f != begin + count; ++f) {
    if (f != begin && std::strcmp(f[-1].name, f->name) == 0) continue;  // an object's methods are together
    JSString* atom = JS_AtomizeAndPinString(cx, f->name);
    if (atom == nullptr || !properties.append(JS::PropertyKey::NonIntAtom(atom))) return false;
  }
  return true;
}

const JSClassOps kGlobalOps = {
    nullptr,                    // addProperty
    nullptr,                    // delProperty
    nullptr,                    // enumerate
    EnumerateGlobal,            // newEnumerate
    ResolveGlobal,              // resolve
    MayResolveGlobal,           // mayResolve
    nullptr,                    // finalize
    nullptr,                    // call
    nullptr,                    // construct
    JS_GlobalObjectTraceHook,   // trace
};
const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &kGlobalOps};

// eval and Function: the source text is weighed before it is compiled. A refusal leaves the
// engine's EvalError pending; the call is stopped, so the next safe point ends it.
bool AllowCode(JSContext* cx, JS::RuntimeCode kind, JS::HandleString code) {
  if (kind != JS::RuntimeCode::JS || code == nullptr) return false;
  if (CallMayGoOn(cx) && AffordsCompiling(cx, JS_GetStringLength(code))) return true;
  JS_RequestInterruptCallback(cx);
  return false;
}

const JSSecurityCallbacks kSecurityCallbacks = {AllowCode, nullptr};

}  // namespace

const JSClass& CallGlobalClass() { return kGlobalClass; }

bool ListStandardNames(JSContext* cx, JS::HandleObject global) {
  if (!t_standard_names.empty()) return true;
  JS::RootedIdVector all(cx);
  if (!JS_NewEnumerateStandardClassesIncludingResolved(cx, global, &all, false)) return false;
  std::vector<uintptr_t> names;
  names.reserve(all.length());
  for (size_t i = 0; i < all.length(); ++i) names.push_back(all[i].get().asRawBits());
  std::sort(names.begin(), names.end());
  t_standard_names = std::move(names);
  return true;
}

void SetHostFunctions(JSObject* global, const HostFunction* functions, size_t count, void* data) {
  JS::SetReservedSlot(global, kSlotHostFunctions, JS::PrivateValue(const_cast<HostFunction*>(functions)));
  JS::SetReservedSlot(global, kSlotHostCount, JS::Int32Value(static_cast<int32_t>(count)));
  JS::SetReservedSlot(global, kSlotHostData, JS::PrivateValue(data));
  JS::SetReservedSlot(global, kSlotHostDefined, JS::Int32Value(0));
}

void ClearHostData(JSObject* global) { JS::SetReservedSlot(global, kSlotHostData, JS::UndefinedValue()); }

void* HostData(JSObject* callee) {
  const JS::Value& data = JS::GetReservedSlot(JS::GetNonCCWObjectGlobal(callee), kSlotHostData);
  return data.isUndefined() ? nullptr : data.toPrivate();
}

void GuardCodeGeneration(JSContext* cx) { JS_SetSecurityCallbacks(cx, &kSecurityCallbacks); }

bool AffordsCompiling(JSContext* cx, size_t source_chars) {
  if (source_chars <= SIZE_MAX / kBytesPerSourceChar) return FitsCallMemory(cx, source_chars * kBytesPerSourceChar);
  FitsCallMemory(cx, SIZE_MAX);
  return false;
}

}  // namespace script
