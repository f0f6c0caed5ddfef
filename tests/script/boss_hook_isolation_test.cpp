// Isolation between hook calls on one thread: whatever a call does — pollute the built-ins,
// leave globals, queue promise jobs, hold weak references, throw half-way, run out of memory
// or time — the next call on the same thread starts from a fresh global. Calls of a thread
// share the engine's context, compartment and compiled-script cache and are collected in
// batches, so these cases run many times over, past several collections.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/config/model/boss_hook_runner.h"

namespace model {
namespace {

using std::chrono::milliseconds;

struct Fixture {
  BossHookActionContext ctx;
  std::vector<uint32_t> skills_used;
  Fixture() {
    ctx.HookAction = true;
    ctx.Round = 3;
    ctx.Our = std::make_shared<BossHookPetContext>(BossHookPetContext{1, 11, 50, 100});
    ctx.Skills = {{101, 5, true}, {102, 0, false}};
    ctx.OurAttack = std::make_shared<BossHookAttackContext>();
    ctx.OurAttack->Status = {1, -2};
    ctx.UseSkillFn = [this](uint32_t id) { skills_used.push_back(id); };
  }
};

// Run after every dirty call: answers true only when it sees a pristine global. A promise job
// or cleanup callback left behind by an earlier call would loop forever here and end the call
// at its time budget; so would a built-in replaced by one that loops.
const std::string kClean = R"(
var failed = [];
function check(name, ok) { if (!ok) failed.push(name) }
check('globals', typeof leaked === 'undefined' && typeof leakedFn === 'undefined' &&
      typeof leakedLet === 'undefined' && typeof LeakedClass === 'undefined' &&
      typeof implicitGlobal === 'undefined' && !('onGlobalThis' in globalThis) &&
      typeof hookaction === 'undefined' && typeof HookAction === 'undefined');
check('Object.prototype', ({}).polluted === undefined && !('polluted' in Object.prototype) &&
      Object.isExtensible(Object.prototype) && ({}).toString() === '[object Object]' &&
      Object.getPrototypeOf({}) === Object.prototype && ({}).__proto__ === Object.prototype);
check('Array', [].polluted === undefined && [3, 1, 2].sort().join() === '1,2,3' &&
      [1, 2].map(function (x) { return x * 2 }).join() === '2,4' && Array.isArray([]) &&
      Array.prototype[Symbol.iterator] === Array.prototype.values && [...[1, 2]].length === 2);
check('Function', (function () {}).polluted === undefined && Math.max.call(null, 1, 2) === 2 &&
      Function.prototype.call.name === 'call' && typeof Function.prototype.bind === 'function');
check('String and Number', 'ab'.toUpperCase() === 'AB' && ''.polluted === undefined &&
      (12.5).toFixed(0) === '13' && String(1) === '1');
check('built-ins', typeof Array === 'function' && typeof Promise === 'function' &&
      JSON.stringify({a: [1]}) === '{"a":[1]}' && Math.PI > 3 && Math.abs(-2) === 2 &&
      typeof Reflect.ownKeys === 'function' && parseInt('12') === 12 && isNaN(NaN));
check('RegExp statics', RegExp.$1 === '' && !RegExp.lastMatch && !RegExp.input);
check('Promise', typeof Promise.prototype.then === 'function' && Promise.resolve(1) instanceof Promise);
function hookAction(c) {
  var ran = false;
  Promise.resolve().then(function () { ran = true });
  return Promise.resolve().then(function () {
    check('jobs run in order', ran);
    check('context', c.round === 3 && c.skills.length === 2 && c.our.hp === 50 &&
          c.our_attack.status.join() === '1,-2' && Object.keys(c.our).length === 4);
    useSkill(7);
    if (failed.length) throw new Error('leaked: ' + failed.join(', '));
    return true;
  });
}
)";

struct DirtyCase {
  const char* name;
  std::string script;
  milliseconds time_limit;  // 0: none
  std::string error;        // expected prefix; "" for none
  bool once = false;        // slow: run in the first round only
};

// Everything a dirty script does lands in its own global only.
const std::string kPolluteAll = R"(
var leaked = 1; function leakedFn() {} let leakedLet = 2; class LeakedClass {}
implicitGlobal = 3; globalThis.onGlobalThis = 4; var hookaction = 5;
Object.prototype.polluted = 1; Array.prototype.polluted = 1; Function.prototype.polluted = 1;
String.prototype.polluted = 1;
Array.prototype.sort = function () { for (;;); }; Array.prototype.map = null;
Array.prototype[Symbol.iterator] = function () { for (;;); };
Function.prototype.call = function () { for (;;); };
String.prototype.toUpperCase = function () { return 'pwned' };
Number.prototype.toFixed = function () { for (;;); };
JSON.stringify = function () { return '' }; Math.max = function () { return -1 };
Promise.prototype.then = function () { for (;;); };
Object.defineProperty(Object.prototype, '__proto__', {get() { for (;;); }});
delete globalThis.Reflect; parseInt = null; Array.isArray = function () { return false };
/(secret)/.exec('a secret');
)";

TEST(BossHookIsolation, NothingReachesTheNextCall) {
  const DirtyCase cases[] = {
      {"pollutes everything, hook answers", kPolluteAll + "function hookAction() { return 1 }", milliseconds(0), ""},
      {"pollutes everything, then throws", kPolluteAll + "function hookAction() { throw new Error('half-way') }",
       milliseconds(0), "execute boss hookAction: Error: half-way"},
      {"throws at top level after polluting", kPolluteAll + "throw 'top'", milliseconds(0), "run boss script: top"},
      {"freezes the built-ins",
       "Object.freeze(Object.prototype); Object.freeze(Array.prototype); Object.freeze(Function.prototype);"
       " Object.freeze(globalThis); function hookAction() { return 1 }",
       milliseconds(0), ""},
      {"job queued, then the hook throws",
       "function hookAction() { Promise.resolve().then(function () { for (;;); }); throw 1 }", milliseconds(0),
       "execute boss hookAction: 1"},
      {"job queued, then top level throws", "Promise.resolve().then(function () { for (;;); }); throw 2",
       milliseconds(0), "run boss script: 2"},
      {"jobs still queued when the budget runs out",
       "function f() { return Promise.resolve().then(f) } function hookAction() {"
       " for (var i = 0; i < 100; i++) Promise.resolve().then(function () { for (;;); }); f() }",
       milliseconds(100), "execute boss hookAction: time budget exceeded"},
      {"async hook that never settles, with a job waiting on it",
       "async function hookAction() { var p = new Promise(function () {}); p.then(function () { for (;;); });"
       " await p }",
       milliseconds(0), "execute boss hookAction: the hook's promise never settles"},
      {"weak references and finalization",
       "var registry = new FinalizationRegistry(function () { for (;;); });"
       " for (var i = 0; i < 1000; i++) registry.register({big: new Array(100)}, i);"
       " globalThis.weak = new WeakRef({}); globalThis.strong = new WeakRef(Object.prototype);"
       " function hookAction() { registry.register({}, 'x'); return weak.deref() !== undefined }",
       milliseconds(0), ""},
      {"endless loop", kPolluteAll + "function hookAction() { for (;;); }", milliseconds(100),
       "execute boss hookAction: time budget exceeded"},
      {"engine heap exhausted",
       kPolluteAll + "globalThis.keep = []; function hookAction() { for (;;) keep.push(new Array(1e5).fill(1.5)) }",
       milliseconds(0), "execute boss hookAction: out of memory", true},
      {"call memory exhausted through the context",
       "function hookAction(c) { globalThis.s = c.skills; c.our_attack.status.length = 1e5; c.skills.length = 1e9 }",
       milliseconds(0), "execute boss hookAction: out of memory"},
  };
  // Past several batch collections of the thread's dead globals.
  for (int round = 0; round < 4; ++round) {
    for (const auto& c : cases) {
      if (c.once && round > 0) continue;
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      Fixture dirty;
      HookAnswer a = RunHookActionScript(&c.script, &dirty.ctx, HookRunOptions{c.time_limit});
      if (c.error.empty()) {
        EXPECT_FALSE(a.error) << a.error.Message();
      } else {
        ASSERT_TRUE(a.error);
        EXPECT_EQ(a.error.Message().substr(0, c.error.size()), c.error) << a.error.Message().substr(0, 200);
      }
      Fixture clean;
      a = RunHookActionScript(&kClean, &clean.ctx, HookRunOptions{std::chrono::seconds(5)});
      EXPECT_FALSE(a.error) << a.error.Message();
      EXPECT_TRUE(a.answer);
      EXPECT_EQ(clean.skills_used, std::vector<uint32_t>{7});
      // The clean call leaves the dirty call's record alone.
      EXPECT_TRUE(dirty.skills_used.empty());
    }
  }
}

// Idle steps prepare the next call's global ahead: each prepared global serves exactly one
// call, whether the steps come between calls, twice in a row, or from inside a call.
TEST(BossHookIsolation, IdleStepsServeOneCallEach) {
  const std::string dirty = kPolluteAll + "function hookAction() { useSkill(1); return 1 }";
  auto run_dirty = [&] {
    Fixture f;
    f.ctx.UseSkillFn = [](uint32_t) { HookRunnerIdle(); };  // inside a call: does nothing
    HookAnswer a = RunHookActionScript(&dirty, &f.ctx);
    EXPECT_FALSE(a.error) << a.error.Message();
  };
  auto run_clean = [&] {
    Fixture f;
    HookAnswer a = RunHookActionScript(&kClean, &f.ctx, HookRunOptions{std::chrono::seconds(5)});
    EXPECT_FALSE(a.error) << a.error.Message();
    EXPECT_TRUE(a.answer);
  };
  // Past several collections, which the idle steps run.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    HookRunnerIdle();
    run_dirty();
    run_clean();
    HookRunnerIdle();
    HookRunnerIdle();
    run_dirty();
    HookRunnerIdle();
    run_clean();
    run_clean();
  }
}

// The same text again and again (its compiled form is cached): each call gets new function
// objects and literals, so what one call does to them is gone in the next.
TEST(BossHookIsolation, CachedScriptsStartFresh) {
  const std::string script = R"(
var counter = (globalThis.counter || 0) + 1;
var object = {n: 0}, list = [1, 2], re = /a/g;
function hookAction(c) {
  var fresh = counter === 1 && object.n === 0 && list.length === 2 && re.lastIndex === 0 &&
              hookAction.runs === undefined && [].extra === undefined &&
              c.round === 3;
  object.n++; list.push(3); re.test('aa'); hookAction.runs = 1;
  Array.prototype.extra = 1; c.round = 99;
  return fresh && re.lastIndex === 1 && [].extra === 1;
}
)";
  for (int i = 0; i < 150; ++i) {
    Fixture f;
    HookAnswer a = RunHookActionScript(&script, &f.ctx);
    ASSERT_FALSE(a.error) << i << ": " << a.error.Message();
    ASSERT_TRUE(a.answer) << i;
    EXPECT_EQ(f.ctx.Round, 99u);
  }
}

}  // namespace
}  // namespace model
