// Hostile and careless boss scripts: none may crash, hang or corrupt the caller; each ends
// with a clear answer or error.
#include <pthread.h>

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

struct Fixture {
  BossHookActionContext ctx;
  std::vector<uint32_t> skills_used;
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
    ctx.UseSkillFn = [this](uint32_t id) { skills_used.push_back(id); };
  }
};

struct HostileCase {
  const char* name;
  std::string script;
  milliseconds time_limit;  // 0: none
  std::string error;        // expected prefix; "" for no error
  bool answer;
  std::function<void(const BossHookActionContext&)> check;
};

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
      {"huge text", "function hookAction(c) { c.action = 'x'.repeat(2 ** 29 + 1) }", milliseconds(0),
       "execute boss hookAction: out of memory", false,
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Action, ""); }},
      {"list doubled again and again", "function hookAction(c) { for (var n = 1; ; n *= 2) c.our_attack.prop.length = n }",
       milliseconds(0),
       "execute boss hookAction: out of memory", false, nullptr},
      {"array buffers", "function hookAction() { var a = []; for (;;) a.push(new ArrayBuffer(1e7)) }",
       milliseconds(0), "execute boss hookAction: out of memory", false, nullptr},
      {"invalid length", "function hookAction(c) { c.skills.length = 2 ** 32 }", milliseconds(0),
       "execute boss hookAction: RangeError: invalid array length", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    HookAnswer a = RunHookActionScript(&c.script, &f.ctx, HookRunOptions{c.time_limit});
    EXPECT_EQ(a.answer, c.answer);
    if (c.error.empty()) {
      EXPECT_FALSE(a.error) << a.error.Message();
    } else {
      ASSERT_TRUE(a.error);
      EXPECT_EQ(a.error.Message().substr(0, c.error.size()), c.error) << a.error.Message().substr(0, 200);
    }
    if (c.check) c.check(f.ctx);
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
  // About 150 MB of the script's own, with collections before and after the other thread's 700 MB.
  std::string script = "function hookAction() { var keep = [];"
                       " for (var i = 0; i < 50; i++) keep.push(new Array(125000).fill(i + 0.5));"
                       " useSkill(1);"
                       " for (var i = 0; i < 100; i++) keep.push(new Array(125000).fill(i + 0.5));"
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
