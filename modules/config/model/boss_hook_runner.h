// The boss hook-action script runner: runs a boss's script for one hook call of a battle.
//
// RunHookActionScript compiles the script afresh as a classic script named
// "boss_hook_action.js" (non-strict unless it opens with "use strict"), runs it in a fresh
// global of its own, finds its hook function under "hookAction", "HookAction" or
// "hookaction" (in that order; a function, var, let or const; only callable values count),
// calls it once with `this` undefined and the hook-action value, and returns its answer.
// Nothing a script does survives to the next call.
//
// For a present context reference the script also gets `useSkill(id)` and `switchPet(catchTime)`,
// which call the context's UseSkillFn / SwitchPetFn (when set at the time of the call) with
// the argument converted to a 64-bit integer (truncated; NaN, undefined, null give 0; true
// 1; numeric texts parsed; the infinities the 64-bit limits), skipping negative values and
// calls without arguments, and passing the low 32 bits. Both return undefined. The context
// reaches the hook as a live view (boss_hook_view.h): what the script writes is in the
// caller's record when the call returns.
//
// Answer: the truthiness of the hook's result; when that is undefined or null, the context's
// HookAction after the call for a context, the flag for a flag, and true for anything else —
// including an absent (null) context reference and no value at all.
//
// Errors (the answer is then false), each keeping the interpreter's error as its cause:
//   "compile boss script: %w"                    syntax error: "boss_hook_action.js: Line L:C MESSAGE"
//   "run boss script: %w"                        top-level code threw
//   "boss script function not found: hookAction"
//   "execute boss hookAction: %w"                the hook threw
// A thrown value reads "VALUE at FUNCTION (boss_hook_action.js:L:C(P))", with FUNCTION
// "<top-level>" outside functions and P the character (UTF-8 byte) offset of the throwing
// instruction from the start of the script, counting from 0. Columns count from 1. A script
// that exhausts its heap (256 MiB per thread) or its stack stops with an error ("out of
// memory", "too much recursion"); there is no time limit, so a script that never ends holds
// the caller.
//
// A C++ exception thrown by a callback is not turned into a script error: it stops the
// script and is rethrown to the caller of RunHookActionScript once the engine has returned.
//
// Thread-safety: calls on different threads run at the same time, each in its own engine
// context; a context record must be used by one call at a time. The callbacks run on the
// calling thread, inside the call.
#pragma once
#include <string>
#include <variant>

#include "modules/config/model/boss_hook_context.h"
#include "platform/base/error.h"

namespace model {

// "No value at all" as a hook-action value.
struct NoHookValue {};

// The hook-action value handed to the script: nothing, a context reference (nullptr: an
// absent reference, seen as null), a flag, a number or a text (seen as the script's number
// or string).
using HookActionArg = std::variant<NoHookValue, BossHookActionContext*, bool, double, std::string>;

struct HookAnswer {
  bool answer = false;
  base::Error error;  // when present, answer is false
};

// Runs `script` for one hook call. `script` is the boss's script text; nullptr stands for an
// absent receiver. Blank scripts (empty or white space only) give true without compiling.
HookAnswer RunHookActionScript(const std::string* script, HookActionArg hookAction);

}  // namespace model
