// The global object of a call: its class, the host's functions on it, and guards on the
// built-ins that would otherwise escape the call's limits.
//
// Standard classes are resolved lazily, as the engine's default global class does: a call
// pays only for the built-ins its script touches.
//
// Host functions (useSkill, switchPet, console.log) are natives of the embedding, defined on
// the global the first time a script looks for them (or for the object that holds them), so a
// call that never uses one never pays for it.
// They find the call's data through HostData(), which gives nullptr once the call has
// cleared it: a function kept past its call then does nothing.
//
// Guards: the built-ins whose own work is a large multiple of their input and that never
// reach a safe point on the way, so that no collection and no interrupt sees that work before
// it is done: compiling source text (eval, Function and its kin take about 45 bytes and
// 0.3 µs per character of source) and parsing JSON (the parser's own stack takes about 220
// bytes per level of nesting, so '['.repeat(1e8) would take 22 GB). Before such a built-in
// runs, what it is about to take is weighed against what the current call may still allocate
// (FitsCallMemory, engine.h): past it the call stops as "out of memory", past its deadline as
// "time budget exceeded", before anything is allocated. The built-ins themselves are
// unchanged: JSON.parse is the engine's own, called through a guard that has its name,
// length and text form; eval and Function are checked through the engine's hook for
// generated code.
//
// Thread-safety: per context, on its own thread.
#pragma once
#include <cstddef>

#include "platform/script/jsapi_includes.h"

namespace script {

// A native of the host, defined on a call's global under `name` when a script first asks; or,
// with a `method`, defined as that method of a plain object under `name` (entries with the same
// `name` share the object and must be next to each other).
struct HostFunction {
  const char* name;
  const char* method;  // nullptr: `name` is the function itself
  JSNative native;
  unsigned nargs;
};

// The class of every call's global.
const JSClass& CallGlobalClass();

// Lists, once per thread, the names a global's standard classes and built-ins may have, so
// that resolving any other name on a call's global is quick. Call on a global that is never
// a call's (listing resolves some names, globalThis among them, on the global listed), in its
// realm, before the thread's first call. False with the failure pending when out of memory.
bool ListStandardNames(JSContext* cx, JS::HandleObject global);

// Gives `global` the host functions `functions[0, count)` (at most 31, in static storage: they
// must outlive the global) and the data they find through HostData. Each is defined once: a
// script that deletes one does not get it back.
void SetHostFunctions(JSObject* global, const HostFunction* functions, size_t count, void* data);
// From now on the host functions of `global` find no data.
void ClearHostData(JSObject* global);
// In a host function: the data of the call whose global `callee` belongs to (nullptr once
// cleared).
void* HostData(JSObject* callee);

// Checks the source text that eval and Function compile (JS_SetSecurityCallbacks).
void GuardCodeGeneration(JSContext* cx);

// Weighs compiling `source_chars` characters of source against what the current call may
// still allocate, as eval's guard does; for a host that compiles a script text itself. False
// stops the call as out of memory; nothing is pending.
bool AffordsCompiling(JSContext* cx, size_t source_chars);

}  // namespace script
