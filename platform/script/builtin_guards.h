// Guards on the built-ins whose own work is a large multiple of their input and that never
// reach a safe point on the way, so that no collection and no interrupt sees that work before
// it is done: compiling source text (eval, Function and its kin: about 40 bytes of memory and
// a second per 25 MB for each byte of source) and parsing JSON (the parser's own stack takes
// about 220 bytes per level of nesting, so '['.repeat(1e8) would take 22 GB).
//
// Before such a built-in runs, what it is about to take is weighed against what the current
// call may still allocate (FitsCallMemory, engine.h): past it the call stops as "out of
// memory", past its deadline as "time budget exceeded", before anything is allocated. The
// built-ins themselves are unchanged: JSON.parse is the engine's own, called through a guard
// that has its name, length and text form; eval and Function are checked through the
// engine's hook for generated code.
//
// Thread-safety: per context, on its own thread.
#pragma once
#include "platform/script/jsapi_includes.h"

namespace script {

// The class of every call's global: the standard classes resolved lazily, as the engine's
// default global class does, and JSON.parse guarded once JSON is resolved.
const JSClass& GuardedGlobalClass();

// Checks the source text that eval and Function compile (JS_SetSecurityCallbacks).
void GuardCodeGeneration(JSContext* cx);

}  // namespace script
