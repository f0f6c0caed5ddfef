// The boss hook-action script runner: runs a boss's script for one hook call of a battle.
//
// RunHookActionScript runs the script as a classic script named "boss_hook_action.js"
// (non-strict unless it opens with "use strict") in a fresh global of its own, finds its hook
// function under "hookAction", "HookAction" or "hookaction" (in that order; a function, var,
// let or const; only callable values count), calls it once with `this` undefined and the
// hook-action value, and returns its answer. Nothing a script does survives to the next
// call. The compiled form of a script text is kept per thread (platform/script/
// stencil_cache.h), so a script run again is instantiated in the fresh global, not parsed
// again; that changes nothing a script can see.
//
// Promise jobs (`then` callbacks, `await` continuations) run inside the call: those of the
// top-level code before the hook is looked up, those of the hook before the call returns. The
// answer of an async hook is what its promise settles to; a rejected promise is the hook's
// error, and a promise still pending once no job is left (it can never settle) is the error
// "the hook's promise never settles".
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
// Errors (the answer is then false), each keeping the interpreter's error as its cause. The
// error's text is made once the script has lost its hold on the battle (views detached,
// useSkill and switchPet unbound), since making it may run the script's own toString:
//   "compile boss script: %w"                    syntax error: "boss_hook_action.js: Line L:C MESSAGE"
//   "run boss script: %w"                        top-level code (or a job it queued) failed
//   "boss script function not found: hookAction"
//   "execute boss hookAction: %w"                the hook threw, or its promise was rejected
// A thrown value reads "VALUE at FUNCTION (boss_hook_action.js:L:C(P))" (platform/script/
// error_report.h): VALUE is the value's own string form, FUNCTION "<top-level>" outside
// functions, P the byte offset of the throwing instruction from the start of the script,
// counting from 0; columns count from 1. A value an async hook rejects with that is no Error
// has the position where it was thrown (or the promise rejected); a hook the engine refuses
// to call (a class) the position of its definition. HookAnswer gives the line and column
// apart, and why the call failed (HookStop): a caller tells a stopped call from a script's
// own error by `stop`, never by the text, which a script can imitate.
//
// Limits (platform/script/engine.h): a script that exhausts its memory (128 MiB of engine
// heap per thread, 128 MiB more per call, the context's lists included) stops with "out of
// memory", one that recurses too deeply with "too much recursion". Compiling is weighed
// against the same allowance before it starts (about 64 bytes per character of script): a
// script text of more than about 2 MiB fails with "compile boss script: out of memory". A time budget is set only
// when the caller asks (HookRunOptions::time_limit): past it the call stops with "time budget
// exceeded", and a call that ends after its deadline (the last of its work done inside a
// long built-in) fails the same way; without one, a script that never ends holds the
// caller, unless another thread stops it (HookRunOptions::interrupt: "interrupted"). A
// stopped script runs no more code, not even its catch or finally blocks; whatever it wrote
// to the context before the deadline stays there, each field whole, and nothing after it
// reaches the context or the callbacks. How far past its budget a call can run is in
// bench/script/budget_bench.cpp.
//
// Logging: the script has console.log when it has useSkill and switchPet. Each call of it is
// one line (the arguments' string forms joined by spaces, cut to 4 KiB) for HookRunOptions::log;
// without a log the lines go nowhere, so a script that logs runs the same in a battle.
//
// A hook call may be made from inside a callback of another (a boss's useSkill that triggers
// another boss's hook): the inner call runs as a call of its own (its own global, limits and
// promise jobs) and the outer call goes on as it was when the inner returns. The inner call
// counts toward the outer's time budget (it stops no later than the outer's deadline) and
// memory (both share the outer's allowance).
//
// A C++ exception thrown by a callback is not turned into a script error: it stops the
// script and is rethrown to the caller of RunHookActionScript once the engine has returned.
//
// Idle step (optional): a host with time between calls (between the ticks of a battle)
// calls HookRunnerIdle() on the thread that makes the calls. It runs the engine's pending
// collection and prepares the fresh global of the thread's next call, so that the call
// itself spends its time on the script; each prepared global serves exactly one call.
//
// Thread-safety: calls on different threads run at the same time, each in its own engine
// context; a context record must be used by one call at a time (a nested call on another
// context, or on the same one, is one call at a time). The callbacks run on the
// calling thread, inside the call. A thread that runs scripts needs a stack of at least
// 128 KiB (the call fails with an error otherwise).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "modules/config/model/boss_hook_context.h"
#include "platform/base/error.h"

namespace script {
class CallInterrupt;  // platform/script/engine.h
}  // namespace script

namespace model {

// "No value at all" as a hook-action value.
struct NoHookValue {};

// The hook-action value handed to the script: nothing, a context reference (nullptr: an
// absent reference, seen as null), a flag, a number or a text (seen as the script's number
// or string).
using HookActionArg = std::variant<NoHookValue, BossHookActionContext*, bool, double, std::string>;

// Why a call failed.
enum class HookStop {
  kNone,         // it did not
  kBudget,       // its time budget ran out
  kMemory,       // it ran out of memory
  kError,        // the script failed by itself: a syntax error, a thrown value, no hook
  kInterrupted,  // another thread stopped it (HookRunOptions::interrupt)
};
// "budget", "memory", "error", "interrupted"; "" for kNone.
const char* HookStopName(HookStop stop);

struct HookAnswer {
  bool answer = false;
  base::Error error;  // when present, answer is false
  HookStop stop = HookStop::kNone;  // kNone exactly when there is no error
  // Where in the script the error arose (the position its text names), from 1; 0 when the
  // error has no position.
  uint32_t line = 0;
  uint32_t column = 0;
  std::chrono::nanoseconds elapsed{0};  // the call's time, from its start to its answer
};

struct HookRunOptions {
  // The most a call may run, from its start to its answer; zero or less: no limit.
  std::chrono::nanoseconds time_limit{0};
  // Receives each line the script logs (console.log), on the calling thread, inside the call;
  // empty: the lines go nowhere. It bounds what it keeps itself.
  std::function<void(std::string_view line)> log;
  // Lets another thread stop the call at any time (CallInterrupt::Request); may be null, and
  // must outlive the call. A request made before the call stops it at once.
  script::CallInterrupt* interrupt = nullptr;
};

// Runs `script` for one hook call. `script` is the boss's script text; nullptr stands for an
// absent receiver. Blank scripts (empty or white space only) give true without compiling.
HookAnswer RunHookActionScript(const std::string* script, HookActionArg hookAction);
HookAnswer RunHookActionScript(const std::string* script, HookActionArg hookAction, const HookRunOptions& options);

// The idle step of the calling thread (see above). Does nothing inside a call.
void HookRunnerIdle();

}  // namespace model
