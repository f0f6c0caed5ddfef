// Hostile and careless boss scripts: none may crash, hang or corrupt the caller; each ends
// with a clear answer or error.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/config/model/boss_hook_runner.h"

namespace model {
namespace {

#ifdef KWIL_SANITIZER
constexpr bool kThreadSanitizer = std::string_view(KWIL_SANITIZER) == "thread";
#else
constexpr bool kThreadSanitizer = false;
#endif

using std::chrono::milliseconds;

#ifdef KWIL_SANITIZER
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

// The calling thread's CPU time.
std::chrono::nanoseconds ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The calling thread's CPU time at a deadline, read by another thread when it passes: what
// the thread did after it can then be told from what a loaded machine kept it waiting.
class CpuAtDeadline {
 public:
  explicit CpuAtDeadline(std::chrono::steady_clock::time_point deadline) {
    pthread_getcpuclockid(pthread_self(), &clock_);
    thread_ = std::thread([this, deadline] {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
      timespec ts{};
      clock_gettime(clock_, &ts);
      at_ = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    });
  }
  // The CPU time the thread has taken since the deadline (zero when it has not passed).
  std::chrono::nanoseconds SinceDeadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return at_.count() > 0 ? ThreadCpu() - at_ : std::chrono::nanoseconds(0);
  }

 private:
  clockid_t clock_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::chrono::nanoseconds at_{0};
  std::thread thread_;
};

// The stop an expected error text stands for.
HookStop ExpectedStop(const std::string& error) {
  if (error.empty()) return HookStop::kNone;
  if (error.ends_with("time budget exceeded")) return HookStop::kBudget;
  if (error.ends_with("out of memory")) return HookStop::kMemory;
  return HookStop::kError;
}

struct Fixture {
  BossHookActionContext ctx;
  std::vector<std::string> calls;  // what reached the battle: "useSkill 7", "switchPet 2"
  Fixture() {
    ctx.HookAction = true;
    ctx.Round = 3;
    ctx.Our = std::make_shared<BossHookPetContext>(BossHookPetContext{1, 11, 50, 100});
    ctx.Skills = {{101, 5, true}, {102, 0, false}, {103, 2, true}};
    ctx.OurAttack = std::make_shared<BossHookAttackContext>();
    ctx.OurAttack->Status = {1, -2, 3};
    ctx.OurAttack->Prop = {4, 5};
    ctx.OppAttack = std::make_shared<BossHookAttackContext>();
    ctx.OppAttack->Status = {6};
    ctx.UseSkillFn = [this](uint32_t id) { calls.push_back("useSkill " + std::to_string(id)); };
    ctx.SwitchPetFn = [this](uint32_t ct) { calls.push_back("switchPet " + std::to_string(ct)); };
  }
};

struct HostileCase {
  const char* name;
  std::string script;
  milliseconds time_limit;  // 0: none
  std::string error;        // expected prefix; "" for no error
  bool answer;
  std::function<void(const BossHookActionContext&)> check;
  std::vector<std::string> calls = {};  // what must have reached the battle (only checked when set)
  // How much CPU time past its deadline the call may take; zero: the runner's promise (the
  // budget again, plus a second).
  milliseconds late = milliseconds(0);
};

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kNoStringForm = "(a thrown value whose string form could not be computed)";

TEST(BossHookHostile, Scripts) {
  const HostileCase cases[] = {
      // Promise jobs run inside the call.
      {"then at top level", "var ran = 0; Promise.resolve().then(() => { ran = 1 });"
                            " function hookAction() { return ran === 1 }",
       milliseconds(0), "", true, nullptr},
      {"async hook awaits", "async function hookAction(c) { await 0; c.round = 7; await null; return 0 }",
       milliseconds(0), "", false, [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 7u); }},
      {"async hook without answer", "async function hookAction(c) { await 0; c.hookaction = false }",
       milliseconds(0), "", false, nullptr},
      {"then in the hook", "function hookAction(c) { Promise.resolve(5).then(v => { c.round = v }) }",
       milliseconds(0), "", true, [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 5u); }},
      {"rejected promise", "async function hookAction() {\n  throw new RangeError('no')\n}", milliseconds(0),
       "execute boss hookAction: RangeError: no at hookAction (boss_hook_action.js:2:9(38))", false, nullptr},
      {"promise never settles", "function hookAction() { return new Promise(() => {}) }", milliseconds(0),
       "execute boss hookAction: the hook's promise never settles", false, nullptr},
      // Texts keep NUL characters.
      {"text with NUL", "function hookAction(c) { c.action = 'a\\u0000b' }", milliseconds(0), "", true,
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Action, std::string("a\0b", 3)); }},
      {"thrown text with NUL", "function hookAction() { throw 'a\\u0000b' }", milliseconds(0),
       std::string("execute boss hookAction: a\0b at hookAction", 42), false, nullptr},
      // A thrown value reads as its own string form.
      {"error with its own name", "function hookAction() { var e = new Error('x'); e.name = 'Custom'; throw e }",
       milliseconds(0), "execute boss hookAction: Custom: x at hookAction", false, nullptr},
      {"object with toString", "function hookAction() { throw {toString() { return 'mine' }} }", milliseconds(0),
       "execute boss hookAction: mine at hookAction", false, nullptr},
      {"toString that never ends", "function hookAction() { throw {toString() { for (;;); }} }", milliseconds(0),
       "execute boss hookAction: " + kNoStringForm + " at hookAction", false, nullptr},
      {"toString that grows without end", "function hookAction() { throw {toString() { var a = []; for (;;) a.push([a]) }} }",
       milliseconds(0), "execute boss hookAction: " + kNoStringForm, false, nullptr},
      {"error in engine library code", "function hookAction() { [1].map(5) }", milliseconds(0),
       "execute boss hookAction: TypeError: 5 is not a function at hookAction (boss_hook_action.js:1:29(28))", false,
       nullptr},
      {"huge thrown text is cut", "function hookAction() { throw 'y'.repeat(1e6) }", milliseconds(0),
       "execute boss hookAction: " + std::string(4093, 'y') + "... at hookAction", false, nullptr},
      // The standard globals.
      {"standard globals", "function hookAction() { return [typeof WeakRef, typeof FinalizationRegistry,"
                           " typeof SharedArrayBuffer, typeof Atomics, typeof WebAssembly].join() ==="
                           " 'function,function,function,object,undefined' && new WeakRef({}).deref() !== null }",
       milliseconds(0), "", true, nullptr},
      {"Atomics.wait cannot block", "function hookAction() { Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0) }",
       milliseconds(0), "execute boss hookAction: TypeError:", false, nullptr},
      // The time budget.
      {"endless loop", "function hookAction(c) { c.round = 9; for (;;); }", milliseconds(200),
       "execute boss hookAction: time budget exceeded", false,
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 9u); }},
      {"endless loop at top level", "while (true) {} function hookAction() {}", milliseconds(200),
       "run boss script: time budget exceeded", false, nullptr},
      {"catastrophic regular expression", "function hookAction() { return /^(a+)+$/.test('a'.repeat(40) + 'b') }",
       milliseconds(200), "execute boss hookAction: time budget exceeded", false, nullptr},
      {"endless promise chain", "function f() { return Promise.resolve().then(f) } function hookAction() { f() }",
       milliseconds(200), "execute boss hookAction: time budget exceeded", false, nullptr},
      {"stop is not catchable", "function hookAction(c) { try { for (;;); } catch (e) {} finally { c.round = 99 } }",
       milliseconds(200), "execute boss hookAction: time budget exceeded", false,
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 3u); }},
      {"budget leaves quick scripts alone", "function hookAction() { return 1 }", milliseconds(1000), "", true, nullptr},
      // Memory.
      {"huge list", "function hookAction(c) { c.skills.length = 1e9 }", milliseconds(0),
       "execute boss hookAction: out of memory", false,
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Skills.size(), 3u); }},
      {"out of memory is not catchable", "function hookAction(c) { try { c.skills.length = 1e9 } catch (e) {} return 1 }",
       milliseconds(0), "execute boss hookAction: out of memory", false, nullptr},
      {"list then serialised", "function hookAction(c) { c.skills.length = 16777216; JSON.stringify(c) }",
       milliseconds(0), "execute boss hookAction: out of memory", false, nullptr},
      // A text longer than a field takes is refused before it is copied, however long.
      {"huge text", "function hookAction(c) { c.action = 'x'.repeat(2 ** 27 + 1); c.round = 9 }", milliseconds(0), "",
       true, [](const BossHookActionContext& x) { EXPECT_EQ(x.Action, ""); EXPECT_EQ(x.Round, 9u); }},
      {"huge text in strict code", "'use strict'; function hookAction(c) { c.action = 'x'.repeat(2 ** 30 - 2) }",
       milliseconds(0), "execute boss hookAction: TypeError: can't store a text of more than 65536 characters", false,
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Action, ""); }},
      {"list doubled again and again", "function hookAction(c) { for (var n = 1; ; n *= 2) c.our_attack.prop.length = n }",
       milliseconds(0),
       "execute boss hookAction: out of memory", false, nullptr},
      {"array buffers", "function hookAction() { var a = []; for (;;) a.push(new ArrayBuffer(1e7)) }",
       milliseconds(0), "execute boss hookAction: out of memory", false, nullptr},
      // Compiling takes many times the text's size and never stops to look at the limits.
      {"script too long to compile", "var x = 0;" + Repeat("x++;", 600000) + " function hookAction() {}",
       milliseconds(0), "compile boss script: out of memory", false, nullptr},
      {"invalid length", "function hookAction(c) { c.skills.length = 2 ** 32 }", milliseconds(0),
       "execute boss hookAction: RangeError: invalid array length", false, nullptr},
      // The deadline passes inside a built-in that never reaches a safe point: the call fails,
      // and nothing after the deadline reaches the context or the callbacks.
      {"deadline inside JSON.parse", "function hookAction(c) { var deep = '['.repeat(2e5) + ']'.repeat(2e5);"
                                     " c.round = 5; JSON.parse(deep); c.round = 7; useSkill(3) }",
       milliseconds(10), "execute boss hookAction: time budget exceeded", false,
       [](const BossHookActionContext& x) { EXPECT_NE(x.Round, 7u); }},
      {"ends after its deadline", "function hookAction() { return JSON.parse('['.repeat(2e5) + ']'.repeat(2e5)) }",
       milliseconds(10), "execute boss hookAction: time budget exceeded", false, nullptr},
      // Past the deadline the engine allocates nothing more: a built-in that allocates as it
      // goes (and never reaches a safe point) fails at its next allocation instead of
      // finishing its work first.
      {"built-in that allocates past the deadline",
       "function hookAction() { var a = new Array(894784).fill(0); Object.entries(a); for (;;); }", milliseconds(300),
       "execute boss hookAction: time budget exceeded", false, nullptr, {}, milliseconds(150)},
      // Past the deadline the engine allocates nothing more: a built-in that allocates as it
      // goes (and never reaches a safe point) fails at its next allocation instead of
      // finishing its work first.
      // The deadline passes inside a built-in that neither allocates nor reaches a safe
      // point; the callbacks look at the clock themselves, so nothing after it reaches the battle.
      {"useSkill after a long built-in",
       "function hookAction() { var s = 'a'.repeat(1e6), p = 'a'.repeat(5000) + 'b'; useSkill(1); s.indexOf(p);"
       " useSkill(2) }",
       milliseconds(50), "execute boss hookAction: time budget exceeded", false, nullptr, {"useSkill 1"}},
      {"switchPet after a long built-in",
       "function hookAction() { var s = 'a'.repeat(1e6), p = 'a'.repeat(5000) + 'b'; useSkill(1); s.indexOf(p);"
       " switchPet(2) }",
       milliseconds(50), "execute boss hookAction: time budget exceeded", false, nullptr, {"useSkill 1"}},
      // Strings of the engine's largest length are ropes, cheap to make and a gigabyte to
      // flatten: what the runner converts is measured, and cut or refused, before that.
      {"giant text as a number", "function hookAction(c) { c.round = '1'.repeat(2 ** 30 - 2) }", milliseconds(1000),
       "execute boss hookAction: out of memory", false, [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 3u); }},
      {"giant text from toString", "function hookAction(c) { c.action = {toString() { return '\\u1234'.repeat(2 ** 30 - 2) }};"
                                   " c.round = 8 }",
       milliseconds(1000), "", true, [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 8u); }},
      {"giant text as useSkill's argument", "function hookAction() { useSkill('7'.repeat(2 ** 30 - 2)) }",
       milliseconds(1000), "execute boss hookAction: out of memory", false, nullptr},
      {"thrown object with a giant string form",
       "function hookAction() { throw {toString() { return '\\u1234'.repeat(2 ** 30 - 2) }} }", milliseconds(1000),
       "execute boss hookAction: \u1234\u1234", false, nullptr},
      {"thrown error with a giant message that cannot be shown",
       "function hookAction() { var e = new RangeError('m'.repeat(2 ** 29)); e.toString = null; throw e }",
       milliseconds(1000), "execute boss hookAction: RangeError: mmmm", false, nullptr},
      {"giant key defined", "function hookAction(c) { Object.defineProperty(c, 'k'.repeat(2 ** 24), {value: 1}) }",
       milliseconds(1000), "execute boss hookAction: TypeError: can't define \"kkkk", false, nullptr},
      {"giant key written in strict code", "'use strict'; function hookAction(c) { c['k'.repeat(2 ** 24)] = 1 }",
       milliseconds(1000), "execute boss hookAction: TypeError: \"kkkk", false, nullptr},
      {"giant text logged", "function hookAction() { console.log('x'.repeat(2 ** 30 - 2)); return 1 }",
       milliseconds(1000), "", true, nullptr},
      // Enumerating a list view is charged before the engine builds the keys.
      {"keys of a long list", "function hookAction(c) { c.our_attack.status.length = 2.5e6; Object.keys(c.our_attack.status) }",
       milliseconds(0), "execute boss hookAction: out of memory", false, nullptr},
      {"keys of a list that fits", "function hookAction(c) { c.our_attack.status.length = 1e4;"
                                   " return Object.keys(c.our_attack.status).length === 1e4 }",
       milliseconds(0), "", true, nullptr},
      // Built-ins whose own work is a large multiple of their input are weighed first.
      {"deeply nested JSON", "function hookAction() { JSON.parse('['.repeat(1e6)) }", milliseconds(0),
       "execute boss hookAction: out of memory", false, nullptr},
      {"a long source for eval", "function hookAction(c) { try { eval('x++;'.repeat(3e6)) } catch (e) { c.round = 9 } }",
       milliseconds(0), "execute boss hookAction: out of memory", false,
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 3u); }},
      {"guarded JSON.parse and eval still work",
       "function hookAction() { return JSON.parse('{\"a\":[1,{\"b\":\"[[\"}]}', (k, v) => v === 1 ? 2 : v).a[0] === 2 &&"
       " JSON.parse.name === 'parse' && JSON.parse.length === 2 && eval('1 + 1') === 2 && Function('return 3')() === 3 }",
       milliseconds(0), "", true, nullptr},
      // A write meant for another object (through the prototype chain, or another receiver)
      // defines the property there and leaves the battle's record alone.
      {"write through the prototype chain", "function hookAction(c) { var o = Object.create(c); o.round = 5; o.extra = 1;"
                                            " return o.hasOwnProperty('round') && o.round === 5 && o.extra === 1 && c.round === 3 }",
       milliseconds(0), "", true, [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 3u); }},
      {"strict write through the prototype chain",
       "'use strict'; function hookAction(c) { var o = Object.create(c.skills[0]); o.pp = 1; return o.pp === 1 }",
       milliseconds(0), "", true, [](const BossHookActionContext& x) { EXPECT_EQ(x.Skills[0].PP, 5u); }},
      {"another receiver", "function hookAction(c) { var r = {}; return Reflect.set(c, 'round', 66, r) && r.round === 66 }",
       milliseconds(0), "", true, [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 3u); }},
      {"arrays inheriting from a list", "function hookAction(c) { var a = Object.setPrototypeOf([], c.skills);"
                                        " a[0] = 1; a[5] = {skill_id: 9}; return a.length === 6 && a[0] === 1 }",
       milliseconds(0), "", true, [](const BossHookActionContext& x) { EXPECT_EQ(x.Skills.size(), 3u); }},
      // What a view cannot honour is refused with a TypeError.
      {"read-only definition", "function hookAction(c) { try { Object.defineProperty(c, 'round', {value: 8, writable: false,"
                               " configurable: false}) } catch (e) { return e instanceof TypeError } }",
       milliseconds(0), "", true, [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 3u); }},
      {"freeze", "function hookAction(c) { Object.freeze(c) }", milliseconds(0),
       "execute boss hookAction: TypeError: can't define \"hookaction\" as read-only", false, nullptr},
      {"definitions a view can honour", "function hookAction(c) { Object.defineProperty(c, 'round', {value: 8});"
                                        " Object.defineProperty(c, 'round', {writable: true, enumerable: true}); }",
       milliseconds(0), "", true, [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 8u); }},
      // Indices up to 2^32 - 2 are indices: writing one lengthens the list, here past memory.
      {"index past 2^31", "function hookAction(c) { if ((2 ** 31) in c.skills || c.skills[2 ** 31] !== undefined) return;"
                          " c.our_attack.status[2 ** 32 - 1] = 1; c.our_attack.status[2 ** 31] = 1 }",
       milliseconds(0), "execute boss hookAction: out of memory", false,
       [](const BossHookActionContext& x) { EXPECT_EQ(x.OurAttack->Status, (std::vector<int8_t>{1, -2, 3})); }},
      // The thrown value becomes text only once the script has lost its hold on the battle.
      {"toString of a thrown value", "function hookAction(c) { throw {toString() { useSkill(5); c.round = 99; return 'late' }} }",
       milliseconds(0), "execute boss hookAction: late at hookAction (boss_hook_action.js:1:", false,
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 3u); }},
      // useSkill and switchPet are made when first looked for, but look as they always did.
      {"host functions", "function hookAction() { var names = Object.getOwnPropertyNames(globalThis);"
                         " return typeof switchPet === 'function' && names.includes('useSkill') && useSkill.length === 1 &&"
                         " delete globalThis.useSkill && typeof useSkill === 'undefined' }",
       milliseconds(0), "", true, nullptr},
      // Errors keep a position where the engine gives none itself.
      {"async hook rejects a text", "async function hookAction() {\n  await 0;\n  throw 'x';\n}", milliseconds(0),
       "execute boss hookAction: x at hookAction (boss_hook_action.js:3:3(43))", false, nullptr},
      {"hook returns a rejection", "function hookAction() {\n  return Promise.reject(5);\n}", milliseconds(0),
       "execute boss hookAction: 5 at hookAction (boss_hook_action.js:2:", false, nullptr},
      {"class as the hook", "var x = 1;\nclass hookAction {}", milliseconds(0),
       "execute boss hookAction: TypeError: class constructors must be invoked with 'new' at hookAction"
       " (boss_hook_action.js:2:1(11))", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    CpuAtDeadline deadline(std::chrono::steady_clock::now() + c.time_limit);
    HookAnswer a = RunHookActionScript(&c.script, &f.ctx, HookRunOptions{c.time_limit});
    const std::chrono::nanoseconds late = deadline.SinceDeadline();
    EXPECT_EQ(a.answer, c.answer);
    EXPECT_EQ(a.stop, ExpectedStop(c.error));
    if (c.error.empty()) {
      EXPECT_FALSE(a.error) << a.error.Message();
    } else if (a.stop == HookStop::kBudget) {
      // Where the deadline falls (top level or hook) depends on the machine's speed.
      EXPECT_TRUE(a.error.Message().ends_with(": time budget exceeded")) << a.error.Message().substr(0, 200);
    } else {
      EXPECT_EQ(a.error.Message().substr(0, c.error.size()), c.error) << a.error.Message().substr(0, 200);
    }
    if (c.check) c.check(f.ctx);
    if (!c.calls.empty()) {
      EXPECT_EQ(f.calls, c.calls);
    }
    // How late a call with a budget ends after its deadline, by its own CPU time, which a
    // loaded machine cannot inflate. (Sanitizers slow the engine's built-ins several times
    // over, not the clock: they are not judged.)
    // How late a call with a budget ends after its deadline, by the CPU time it took past it,
    // which a loaded machine cannot inflate. (Sanitizers slow the engine's built-ins several
    // times over, not the clock: they are not judged.)
    if (c.time_limit.count() > 0 && !kSanitizer) {
      const milliseconds allowed = c.late.count() > 0 ? c.late : c.time_limit + std::chrono::seconds(1);
      EXPECT_LE(late, allowed) << std::chrono::duration_cast<milliseconds>(late).count() << " ms of CPU past the deadline";
    }
  }

  // The deadline passes inside built-ins that write the context element by element with no
  // safe point in between (push is native): no element written after it reaches the list. On a
  // slow machine the deadline may pass before the hook starts; the list is then untouched.
  {
    Fixture f;
    std::string script = "function hookAction(c) { var st = c.our_attack.status, a = Array(4e5);"
                         " st.push.apply(st, a); st.push.apply(st, a); st.push.apply(st, a);"
                         " st.push.apply(st, a); st.push.apply(st, a) }";
    HookAnswer a = RunHookActionScript(&script, &f.ctx, HookRunOptions{milliseconds(10)});
    EXPECT_TRUE(a.error.Message().ends_with(": time budget exceeded")) << a.error.Message();
    EXPECT_LT(f.ctx.OurAttack->Status.size(), 2000003u);
  }
}

// A hook call made from a callback of another (a boss whose useSkill runs another boss's hook)
// is a call of its own: its own limits and promise jobs, its time and memory counted toward
// the outer call's, and the outer call as it was when it returns.
TEST(BossHookHostile, NestedCalls) {
  struct NestedCase {
    const char* name;
    std::string outer;
    milliseconds outer_limit;
    std::string inner;
    milliseconds inner_limit;
    std::string outer_error, inner_error;  // expected prefixes; "" for none
    std::function<void(const BossHookActionContext& outer, const BossHookActionContext& inner)> check;
  };
  const std::string quick = "function hookAction(c) { c.round = 4 }";
  const NestedCase cases[] = {
      {"the outer call keeps its time budget",
       "function hookAction(c) { useSkill(1); var t = Date.now(); while (Date.now() - t < 3000); c.round = 9 }",
       milliseconds(1000), quick, milliseconds(0), "execute boss hookAction: time budget exceeded", "",
       [](const BossHookActionContext& o, const BossHookActionContext& i) {
         EXPECT_EQ(o.Round, 3u);
         EXPECT_EQ(i.Round, 4u);
       }},
      {"the outer call keeps its memory", "function hookAction(c) { useSkill(1); c.skills.length = 2e7 }", milliseconds(0),
       quick, milliseconds(0), "execute boss hookAction: out of memory", "",
       [](const BossHookActionContext& o, const BossHookActionContext&) { EXPECT_EQ(o.Skills.size(), 3u); }},
      {"the outer call keeps its promise jobs",
       "async function hookAction(c) { var log = []; Promise.resolve().then(() => log.push('job')); useSkill(1);"
       " log.push('after'); await null; await null; c.action = log.join() }",
       milliseconds(0), "function hookAction(c) { Promise.resolve().then(() => { c.round = 8 }) }", milliseconds(0), "", "",
       [](const BossHookActionContext& o, const BossHookActionContext& i) {
         EXPECT_EQ(o.Action, "after,job");
         EXPECT_EQ(i.Round, 8u);
       }},
      {"the outer call goes on after the inner one is stopped", "function hookAction(c) { useSkill(1); c.round = 7 }",
       milliseconds(5000), "function hookAction() { for (;;); }", milliseconds(50), "",
       "execute boss hookAction: time budget exceeded",
       [](const BossHookActionContext& o, const BossHookActionContext&) { EXPECT_EQ(o.Round, 7u); }},
      {"the inner call stops at the outer call's deadline", "function hookAction(c) { useSkill(1); c.round = 7 }",
       milliseconds(1000), "function hookAction(c) { var t = Date.now(); while (Date.now() - t < 3000); c.round = 9 }",
       milliseconds(0), "execute boss hookAction: time budget exceeded", "execute boss hookAction: time budget exceeded",
       [](const BossHookActionContext& o, const BossHookActionContext& i) {
         EXPECT_EQ(o.Round, 3u);
         EXPECT_EQ(i.Round, 3u);
       }},
      {"the inner call's memory counts toward the outer call's",
       "function hookAction(c) { c.our_attack.status.length = 8e7; useSkill(1); c.round = 7 }", milliseconds(0),
       "function hookAction(c) { c.our_attack.status.length = 6e7 }", milliseconds(0), "",
       "execute boss hookAction: out of memory",
       [](const BossHookActionContext& o, const BossHookActionContext& i) {
         EXPECT_EQ(o.Round, 7u);
         EXPECT_EQ(i.OurAttack->Status.size(), 3u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture outer, inner;
    HookAnswer inner_answer;
    outer.ctx.UseSkillFn = [&](uint32_t) {
      inner_answer = RunHookActionScript(&c.inner, &inner.ctx, HookRunOptions{c.inner_limit});
    };
    HookAnswer a = RunHookActionScript(&c.outer, &outer.ctx, HookRunOptions{c.outer_limit});
    for (auto [answer, want] : {std::pair{&a, &c.outer_error}, std::pair{&inner_answer, &c.inner_error}}) {
      if (want->empty()) {
        EXPECT_FALSE(answer->error) << answer->error.Message();
      } else {
        EXPECT_EQ(answer->error.Message().substr(0, want->size()), *want) << answer->error.Message();
      }
    }
    c.check(outer.ctx, inner.ctx);
  }
}

// Hook calls that call themselves through a callback without end run out of stack, not of
// the process, on small and large thread stacks alike.
TEST(BossHookHostile, EndlessNestingOnSmallAndLargeStacks) {
  // Not below 256 KiB: glibc would keep the stack for DeepRecursionOnSmallStacks's 64 KiB thread.
  for (size_t stack : {size_t{512} << 10, size_t{8} << 20}) {
    SCOPED_TRACE(stack);
    struct Result {
      HookAnswer outer;
      std::string deepest;
      uint32_t deepest_line = 0;
      int depth = 0;
    } result;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, [](void* p) -> void* {
      auto* r = static_cast<Result*>(p);
      static const std::string script = "function hookAction(c) {\n  var depth = 1;\n  useSkill(depth)\n}";
      BossHookActionContext ctx;
      ctx.UseSkillFn = [&](uint32_t) {
        ++r->depth;
        HookAnswer a = RunHookActionScript(&script, &ctx);
        if (a.error && r->deepest.empty()) {
          r->deepest = a.error.Message();
          r->deepest_line = a.line;
        }
      };
      r->outer = RunHookActionScript(&script, &ctx);
      return nullptr;
    }, &result), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_FALSE(result.outer.error) << result.outer.error.Message();
    EXPECT_GT(result.depth, 1);
    EXPECT_NE(result.deepest.find("too much recursion"), std::string::npos) << result.deepest;
    // The deepest call ran out of stack before any code of its own: its error has no position
    // or that of its own hook, never the outer call's useSkill (line 3).
    EXPECT_NE(result.deepest_line, 3u) << result.deepest;
    EXPECT_EQ(result.deepest.find("boss_hook_action.js:3:"), std::string::npos) << result.deepest;
  }
}

// Every list field behaves as a plain array under the array methods: the same operations on
// the view and on a plain array copy give the same elements, and the caller's list holds them.
TEST(BossHookHostile, ArrayMethodsOnEveryList) {
  struct ListCase {
    const char* path;
    const char* make;  // value for n
    const char* read;  // n of an element e
    std::function<std::vector<int>(const BossHookActionContext&)> get;
  };
  auto int8s = [](const std::vector<int8_t>& v) { return std::vector<int>(v.begin(), v.end()); };
  const ListCase lists[] = {
      {"c.skills", "({skill_id: n, pp: n + 1, can_use: n % 2 == 1})", "e.skill_id",
       [](const BossHookActionContext& x) {
         std::vector<int> out;
         for (const auto& s : x.Skills) {
           out.push_back(static_cast<int>(s.SkillID));
           EXPECT_EQ(s.PP, s.SkillID + 1);
           EXPECT_EQ(s.CanUse, s.SkillID % 2 == 1);
         }
         return out;
       }},
      {"c.our_attack.status", "n", "e", [&](const BossHookActionContext& x) { return int8s(x.OurAttack->Status); }},
      {"c.our_attack.prop", "n", "e", [&](const BossHookActionContext& x) { return int8s(x.OurAttack->Prop); }},
      {"c.opp_attack.status", "n", "e", [&](const BossHookActionContext& x) { return int8s(x.OppAttack->Status); }},
      {"c.opp_attack.prop", "n", "e", [&](const BossHookActionContext& x) { return int8s(x.OppAttack->Prop); }},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.path);
    Fixture f;
    std::string script = std::string("function mk(n) { return ") + l.make + " }\nfunction val(e) { return " + l.read +
                         " }\n"
                         "function ops(a) {\n"
                         "  a.length = 0; a.push(mk(1), mk(2), mk(3), mk(4)); a.push(mk(5));\n"
                         "  var out = [val(a.pop()), val(a.shift())];\n"
                         "  a.unshift(mk(9), mk(8));\n"
                         "  out.push(a.splice(1, 2, mk(7), mk(6), mk(5)).map(val).join());\n"
                         "  a.reverse(); a.sort(function (x, y) { return val(x) - val(y) });\n"
                         "  a[a.length] = mk(11); a.copyWithin(0, 3, 4); a.fill(mk(12), 6);\n"
                         "  out.push(a.indexOf(a[2]), a.slice(1, 3).map(val).join(), a.map(val).join());\n"
                         "  return out.join(' ');\n"
                         "}\n"
                         "function hookAction(c) {\n"
                         "  var view = ops(" + l.path + "), plain = ops([]);\n"
                         "  c.action = Array.from(" + l.path + ", val).join();\n"
                         "  if (view !== plain) throw view + ' / ' + plain;\n"
                         "  return true;\n"
                         "}\n";
    HookAnswer a = RunHookActionScript(&script, &f.ctx);
    ASSERT_FALSE(a.error) << a.error.Message();
    EXPECT_TRUE(a.answer);
    EXPECT_EQ(f.ctx.Action, "6,4,5,6,7,9,12");
    std::vector<int> want = {6, 4, 5, 6, 7, 9, 12};
    EXPECT_EQ(l.get(f.ctx), want);
  }
  // Writing at and past the end lengthens with zero-valued elements; delete leaves a zero.
  Fixture f;
  std::string script = "function hookAction(c) { c.skills[5] = {skill_id: 9}; c.our_attack.prop[3] = 300;"
                       " delete c.skills[0]; delete c.our_attack.status[1]; var s = c.skills; 'use strict'; }";
  HookAnswer a = RunHookActionScript(&script, &f.ctx);
  ASSERT_FALSE(a.error) << a.error.Message();
  ASSERT_EQ(f.ctx.Skills.size(), 6u);
  EXPECT_EQ(f.ctx.Skills[0].SkillID, 0u);
  EXPECT_EQ(f.ctx.Skills[4].SkillID, 0u);
  EXPECT_EQ(f.ctx.Skills[5].SkillID, 9u);
  EXPECT_EQ(f.ctx.OurAttack->Prop, (std::vector<int8_t>{4, 5, 0, 44}));
  EXPECT_EQ(f.ctx.OurAttack->Status, (std::vector<int8_t>{1, 0, 3}));
}

// A callback that replaces records the script holds views of: the views follow the context
// to the new records, and never touch the freed ones.
TEST(BossHookHostile, ViewsFollowReplacedRecords) {
  Fixture f;
  std::weak_ptr<BossHookPetContext> old_pet = f.ctx.Our;
  std::weak_ptr<BossHookAttackContext> old_attack = f.ctx.OurAttack;
  f.ctx.SwitchPetFn = [&f](uint32_t ct) {
    if (ct == 0) {
      f.ctx.Our = nullptr;
      f.ctx.OurAttack = nullptr;
      return;
    }
    f.ctx.Our = std::make_shared<BossHookPetContext>(BossHookPetContext{2, ct, 80, 90});
    auto attack = std::make_shared<BossHookAttackContext>();
    attack->Status = {7, 7};
    f.ctx.OurAttack = attack;
  };
  std::string script =
      "function hookAction(c) {\n"
      "  var me = c.our, atk = c.our_attack, st = c.our_attack.status;\n"
      "  switchPet(33);\n"
      "  me.hp = 12345; atk.lost_hp = 7; st[0] = 5; st.push(6);\n"
      "  c.action = [me.pet_id, me.catch_time, st.length, me === c.our, st === c.our_attack.status].join();\n"
      "  switchPet(0);\n"
      "  me.hp = 1; st[0] = 1;\n"
      "  try { st.push(1); return false } catch (e) { if (!(e instanceof TypeError)) throw e }\n"
      "  return me.hp === undefined && c.our === null && st.length === 0;\n"
      "}\n";
  HookAnswer a = RunHookActionScript(&script, &f.ctx);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.answer);
  EXPECT_EQ(f.ctx.Action, "2,33,3,true,true");
  EXPECT_TRUE(old_pet.expired());
  EXPECT_TRUE(old_attack.expired());

  // The records as they were between the two switches, kept by the callback this time.
  Fixture g;
  std::shared_ptr<BossHookPetContext> kept_pet;
  std::shared_ptr<BossHookAttackContext> kept_attack;
  g.ctx.SwitchPetFn = [&](uint32_t ct) {
    g.ctx.Our = std::make_shared<BossHookPetContext>(BossHookPetContext{2, ct, 80, 90});
    g.ctx.OurAttack = std::make_shared<BossHookAttackContext>();
    kept_pet = g.ctx.Our;
    kept_attack = g.ctx.OurAttack;
  };
  std::string writes = "function hookAction(c) { var me = c.our, st = c.our_attack.status; switchPet(33);"
                       " me.hp = 12345; st[1] = 5 }";
  a = RunHookActionScript(&writes, &g.ctx);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(kept_pet->Hp, 12345u);
  EXPECT_EQ(kept_attack->Status, (std::vector<int8_t>{0, 5}));
}

// The memory limit counts the call's own memory: another thread allocating heavily during
// the call does not make it fail.
TEST(BossHookHostile, MemoryLimitIgnoresOtherThreads) {
  std::mutex mu;
  std::condition_variable cv;
  bool allocate = false, allocated = false, done = false;
  std::thread hog([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return allocate; });
    std::vector<char> block(size_t{700} << 20);
    std::memset(block.data(), 1, block.size());
    allocated = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  Fixture f;
  f.ctx.UseSkillFn = [&](uint32_t) {
    std::unique_lock lock(mu);
    allocate = true;
    cv.notify_all();
    cv.wait(lock, [&] { return allocated; });
  };
  // About 90 MB of the script's own (within its 128 MiB), with collections before and after
  // the other thread's 700 MB.
  std::string script = "function hookAction() { var keep = [];"
                       " for (var i = 0; i < 30; i++) keep.push(new Array(125000).fill(i + 0.5));"
                       " useSkill(1);"
                       " for (var i = 0; i < 60; i++) keep.push(new Array(125000).fill(i + 0.5));"
                       " return keep.length }";
  HookAnswer a = RunHookActionScript(&script, &f.ctx);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  hog.join();
  EXPECT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.answer);
}

// Deep recursion ends as "too much recursion" whatever the calling thread's stack size.
TEST(BossHookHostile, DeepRecursionOnSmallStacks) {
  static const char* const scripts[] = {
      "function f(n) { return f(n + 1) + 1 } function hookAction() { return f(0) }",
      "function hookAction(c) { var o = {toJSON() { return [o, o] }}; JSON.stringify(o) }",
      "function hookAction(c) { function f() { return c.skills.map(f) } f() }",
      "function hookAction(c) { function f() { return c.our.hp + f() } f() }",
      "function hookAction(c) { var p = new Proxy({}, {get(t, k, r) { return r[k] }}); p.x }",
      "function hookAction(c) { function f() { return 'a'.replace(/a/, f) } f() }",
      "async function f() { await f() } function hookAction() { return f() }",
  };
  // Below the minimum: a clear error, no run. First, while no thread of this process has
  // ended: glibc hands a new thread the cached stack of an ended one when it is up to four
  // times the size asked for. The stack still leaves room for the error path itself, which
  // needs several times more under AddressSanitizer. ThreadSanitizer raises every stack a
  // thread asks for to 128 KiB and more, so there no stack is too small.
  if (!kThreadSanitizer) {
    std::string error;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{64} << 10), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, [](void* p) -> void* {
      std::string text = "function hookAction() { return 1 }";
      HookAnswer a = RunHookActionScript(&text, true);
      *static_cast<std::string*>(p) = a.error ? a.error.Message() : "";
      return nullptr;
    }, &error), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(error, "compile boss script: script engine: the thread's stack (64 KiB) is smaller than the 128 KiB a script needs");
  }
  struct Result {
    std::vector<std::string> errors;
    std::string start_error;
  };
  for (size_t stack : {size_t{128} << 10, size_t{256} << 10, size_t{512} << 10, size_t{1} << 20, size_t{8} << 20}) {
    SCOPED_TRACE(stack);
    Result result;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    auto body = [](void* p) -> void* {
      auto* r = static_cast<Result*>(p);
      for (const char* s : scripts) {
        Fixture f;
        std::string text = s;
        HookAnswer a = RunHookActionScript(&text, &f.ctx);
        r->errors.push_back(a.error ? a.error.Message() : "");
      }
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &result), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(result.errors.size(), std::size(scripts));
    for (size_t i = 0; i < result.errors.size(); ++i) {
      SCOPED_TRACE(scripts[i]);
      EXPECT_NE(result.errors[i].find("too much recursion"), std::string::npos) << result.errors[i];
    }
  }
}

}  // namespace
}  // namespace model
