/*
 * Exercises the boss hook runner from its caller's side: a script's text and a hook-action value
 * go in, and the tests check the answer, the error with its position, and what the script did to
 * the C++ context. Many tests are tables whose rows each run on a fresh Fixture, so one row's
 * writes cannot reach the next. Scripts work on the context through a view and call back through
 * useSkill and switchPet, which the Fixture records. Other tests cover what a single row cannot
 * show: calls in sequence, calls on several threads, exhausted memory, and stops requested from
 * another thread.
 */
#include "modules/config/model/boss_hook_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/script/define_check.h"
#include "platform/script/engine.h"

namespace model {
namespace {

// A context with every reference present and the two callbacks recording their calls.
struct Fixture {
  BossHookActionContext ctx;
  // Ids in call order. An empty list means that the callback was not called at all, which differs
  // from a call that passed 0.
  std::vector<uint32_t> skills_used;
  std::vector<uint32_t> pets_switched;
  Fixture() {
    ctx.HookAction = true;
    ctx.Round = 3;
    ctx.Our = std::make_shared<BossHookPetContext>(BossHookPetContext{1, 11, 50, 100});
    // OppAttack is not set here, and the "reads" case relies on that: the script sees c.opp_attack
    // as null.
    ctx.Opp = std::make_shared<BossHookPetContext>(BossHookPetContext{2, 22, 80, 90});
    // In the view's names the three values are skill_id, pp and can_use, so the second entry is
    // 102 with pp 0 and can_use false. The ContextView and refusal cases depend on these starting
    // values.
    ctx.Skills = {{101, 5, true}, {102, 0, false}};
    ctx.OurAttack = std::make_shared<BossHookAttackContext>();
    // 1.25 has an exact float form, so a script can compare the value it reads with === 1.25. A
    // value such as 0.1 would come back slightly changed.
    ctx.OurAttack->Offensive = 1.25f;
    ctx.OurAttack->Status = {1, -2};
    ctx.Action = "attack";
    // Both callbacks hold this Fixture's address, so a Fixture has to stay where it was built: a
    // copy's callbacks would go on recording into the original.
    ctx.UseSkillFn = [this](uint32_t id) { skills_used.push_back(id); };
    ctx.SwitchPetFn = [this](uint32_t ct) { pets_switched.push_back(ct); };
  }
};

// Passes the script by address and gives no run options. A temporary string as argument is fine,
// because it lives until the call has returned.
HookAnswer RunScript(const std::string& script, HookActionArg arg) { return RunHookActionScript(&script, std::move(arg)); }

struct AnswerCase {
  const char* name;
  std::string script;
  bool answer;
  // Compared as a prefix, so a row can stop before a part it does not want to fix, such as the
  // column after "boss_hook_action.js:1:".
  std::string error;  // "" for none
};

// Answers and errors with the fixture's context as the hook-action value.
TEST(BossHookRunner, AnswersWithContext) {
  // A returned value is judged by JavaScript truthiness, so 'false' and {} give true while '' and
  // NaN give false; undefined and null fall back to the context's hookaction as the script left
  // it. A name bound to something that cannot be called is passed over for the next spelling.
  // Positions read line:column(offset), with the offset counted from 0 over the whole text: in
  // "hook throws" the first line and its newline take 25 characters and "new" follows 8 more,
  // hence 2:9(33). An Error points to where it was created, a thrown plain value to the throw.
  const AnswerCase cases[] = {
      {"zero", "function hookAction(c) { return 0 }", false, ""},
      {"empty object", "function hookAction(c) { return {} }", true, ""},
      {"text false", "function hookAction(c) { return 'false' }", true, ""},
      {"empty text", "function hookAction(c) { return '' }", false, ""},
      {"NaN", "function hookAction(c) { return NaN }", false, ""},
      {"nothing gives hookaction", "function hookAction(c) {}", true, ""},
      {"null gives hookaction", "function hookAction(c) { return null }", true, ""},
      {"hookaction set false", "function hookAction(c) { c.hookaction = false }", false, ""},
      {"only HookAction", "function HookAction(c) { return false }", false, ""},
      {"hookAction before hookaction", "function hookaction() { return false }\nfunction hookAction() { return true }",
       true, ""},
      {"number skipped", "var hookAction = 5; function HookAction() { return false }", false, ""},
      {"let binding", "let hookaction = c => 0", false, ""},
      {"const binding", "const HookAction = function () { return 1 }", true, ""},
      {"this undefined in strict", "'use strict'; function hookAction() { return this === undefined }", true, ""},
      {"this global in sloppy", "function hookAction() { return this === globalThis }", true, ""},
      {"not found", "var x = 1", false, "boss script function not found: hookAction"},
      {"not callable", "var hookAction = {}; let HookAction = 3", false, "boss script function not found: hookAction"},
      {"syntax", "function hookAction( {", false, "compile boss script: boss_hook_action.js: Line 1:"},
      {"top-level throw", "throw new Error('boom')", false, "run boss script: Error: boom at <top-level> (boss_hook_action.js:1:7(6))"},
      {"hook throws", "function hookAction(c) {\n  throw new TypeError('bad')\n}", false,
       "execute boss hookAction: TypeError: bad at hookAction (boss_hook_action.js:2:9(33))"},
      {"throws string", "function hookAction() { throw 'plain' }", false,
       "execute boss hookAction: plain at hookAction (boss_hook_action.js:1:25(24))"},
      {"throws object", "function hookAction() { throw {code: 3, toString() { throw 1 }} }", false,
       "execute boss hookAction: (a thrown value whose string form could not be computed) at hookAction"
       " (boss_hook_action.js:1:"},
      {"throws number", "function hookAction() { throw 42 }", false, "execute boss hookAction: 42 at hookAction"},
      {"reference error", "function hookAction() { return nope }", false,
       "execute boss hookAction: ReferenceError: nope is not defined at hookAction"},
      {"recursion", "function f() { return f() + 1 }\nfunction hookAction() { return f() }", false,
       "execute boss hookAction: InternalError: too much recursion at f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    HookAnswer a = RunScript(c.script, &f.ctx);
    // Checked for failing rows too: a call that ends in an error has to answer false, although the
    // fixture's hookaction is true.
    EXPECT_EQ(a.answer, c.answer);
    if (c.error.empty()) {
      EXPECT_FALSE(a.error) << a.error.Message();
    } else {
      // ASSERT leaves the whole test here, so the rows after a missing error do not run.
      ASSERT_TRUE(a.error);
      EXPECT_EQ(a.error.Message().substr(0, c.error.size()), c.error) << a.error.Message();
    }
  }
}

// The runner puts its own stage text in front and keeps the interpreter's error whole as the
// cause. A caller can thus get the bare script error without cutting the prefix off the message.
TEST(BossHookRunner, ErrorsKeepTheInterpreterErrorAsCause) {
  Fixture f;
  HookAnswer a = RunScript("function hookAction() { throw new Error('x') }", &f.ctx);
  ASSERT_TRUE(a.error);
  ASSERT_TRUE(a.error.Cause());
  EXPECT_EQ(a.error.Message(), "execute boss hookAction: " + a.error.Cause().Message());
  a = RunScript("let = = 1", &f.ctx);
  ASSERT_TRUE(a.error.Cause());
  // rfind with position 0 can only match at the very start, so this is a "starts with" test. The
  // cause begins with the script's file name and lacks the "compile boss script: " prefix.
  EXPECT_EQ(a.error.Cause().Message().rfind("boss_hook_action.js: Line 1:", 0), 0u) << a.error.Message();
}

// The hook-action value in its other forms.
TEST(BossHookRunner, OtherHookActionValues) {
  const std::string returns_nothing = "function hookAction(v) {}";
  const std::string echo = "function hookAction(v) { return v }";
  // Tells a real string from a number: '7' has to arrive with type string, since the number 7
  // would fail the typeof test and give false.
  const std::string type = "function hookAction(v) { return v === null ? 'null' : typeof v === 'string' && v === '7' }";
  EXPECT_FALSE(RunScript(returns_nothing, false).answer);
  EXPECT_TRUE(RunScript(returns_nothing, true).answer);
  // When the hook returns nothing, a passed number is not judged by truthiness: 0.0 answers true
  // here, yet the same 0.0 handed back by the echo script answers false. Of the values tried with
  // this script, only the bool false gives false.
  EXPECT_TRUE(RunScript(returns_nothing, 0.0).answer);
  EXPECT_TRUE(RunScript(returns_nothing, NoHookValue{}).answer);
  // The cast gives the null its pointer type, so this is an absent context rather than
  // NoHookValue{}. The two checks of v === null further down show that a script sees both as null.
  EXPECT_TRUE(RunScript(returns_nothing, static_cast<BossHookActionContext*>(nullptr)).answer);
  EXPECT_FALSE(RunScript(echo, 0.0).answer);
  EXPECT_TRUE(RunScript(type, std::string("7")).answer);
  EXPECT_TRUE(RunScript("function hookAction(v) { return v === null }", NoHookValue{}).answer);
  EXPECT_TRUE(RunScript("function hookAction(v) { return v === null }", static_cast<BossHookActionContext*>(nullptr)).answer);
  // No functions are bound without a context: calling one is a reference error at top level.
  HookAnswer a = RunScript("useSkill(1); function hookAction() {}", true);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message().rfind("run boss script: ReferenceError: useSkill is not defined", 0), 0u);
  // A null context counts as no context for the bindings as well: the argument has the context's
  // type, but useSkill is still not defined.
  EXPECT_TRUE(RunScript("function hookAction() { return typeof useSkill === 'undefined' }",
                  static_cast<BossHookActionContext*>(nullptr)).answer);
}

TEST(BossHookRunner, BlankScriptsAndAbsentReceiver) {
  // The value passed is false, yet the answer is true. A blank or absent script therefore does not
  // go the way of a hook that returns nothing, which would answer false for the same value, nor
  // does it end in "function not found" as "var x = 1" does.
  EXPECT_TRUE(RunHookActionScript(nullptr, false).answer);
  for (std::string s : {"", "   \n\t\r\n  ", "\xC2\xA0\xE2\x80\xA8"}) {
    HookAnswer a = RunScript(s, false);
    EXPECT_TRUE(a.answer);
    EXPECT_FALSE(a.error);
  }
}

// The argument text is pasted between the parentheses of both useSkill and switchPet; passed is
// what each callback must then have received, and empty means that it was not called.
struct CallCase {
  std::string call;
  std::vector<uint32_t> passed;
};

TEST(BossHookRunner, UseSkillAndSwitchPetArguments) {
  // Arguments are converted as JavaScript numbers, cut toward zero and wrapped to 32 bits:
  // 4294967297 is 2^32 + 1 and arrives as 1. Negative values do not reach the callback, but -0.5
  // is cut to 0 first and does. Infinity arrives as the largest uint32_t, and NaN as 0. No
  // argument at all means no call, whereas an explicit undefined converts to NaN and passes 0.
  const CallCase cases[] = {
      {"7.9", {7}},           {"'12'", {12}},       {"4294967297", {1}},     {"-1", {}},
      {"", {}},               {"NaN", {0}},         {"undefined", {0}},      {"null", {0}},
      {"true", {1}},          {"false", {0}},       {"Infinity", {0xFFFFFFFFu}}, {"-Infinity", {}},
      {"-0.5", {0}},          {"'abc'", {0}},       {"' 0x10 '", {16}},      {"[5]", {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    Fixture f;
    // Both functions must return undefined even when the callback is skipped, so a script cannot
    // tell from the result that its argument was refused.
    std::string script = "function hookAction() { return useSkill(" + c.call + ") === undefined && switchPet(" +
                         c.call + ") === undefined }";
    HookAnswer a = RunScript(script, &f.ctx);
    EXPECT_FALSE(a.error) << a.error.Message();
    EXPECT_TRUE(a.answer);
    EXPECT_EQ(f.skills_used, c.passed);
    EXPECT_EQ(f.pets_switched, c.passed);
  }
  Fixture f;
  // With no callback set the function is still bound, and calling it does nothing. The top-level
  // useSkill(5) would otherwise end the run with an error.
  f.ctx.UseSkillFn = nullptr;
  HookAnswer a = RunScript("useSkill(5); function hookAction() { return typeof useSkill == 'function' }", &f.ctx);
  EXPECT_TRUE(a.answer);
  EXPECT_FALSE(a.error);
}

TEST(BossHookRunner, CallbackExceptionReachesTheCaller) {
  Fixture f;
  f.ctx.UseSkillFn = [](uint32_t) { throw std::runtime_error("battle side failed"); };
  // The script wraps the call in try/catch and would return true, so this also shows that a script
  // cannot swallow a C++ exception: it passes through the engine to whoever started the call.
  EXPECT_THROW(RunScript("function hookAction() { try { useSkill(1) } catch (e) {} return true }", &f.ctx),
               std::runtime_error);
  // The thread's engine is still usable afterwards.
  EXPECT_TRUE(RunScript("function hookAction() { return 1 }", &f.ctx).answer);
}

struct ViewCase {
  const char* name;
  std::string body;  // the hook's body; it returns true when its reads are right
  // Runs after the call on the C++ context itself, so it proves that a write reached the records
  // and not just the view. Rows that only read leave it null.
  std::function<void(const BossHookActionContext&)> check;
};

// Reads and writes through the context view, in non-strict and strict code.
TEST(BossHookRunner, ContextView) {
  // Fields convert like typed storage, not like callback arguments: round takes -1 as 4294967295
  // and Infinity as 0, where useSkill drops -1 and passes the maximum for Infinity. An int8 list
  // wraps too: 200 - 256 = -56, and -129 + 256 = 127. Writing index 4 of a two-entry list grows it
  // to five, with zeros at 2 and 3. A value's own conversion code runs before the store, so a list
  // that it empties grows again: after st.length = 0, storing 9 at index 1 gives {0, 9}.
  const ViewCase cases[] = {
      {"reads", "return c.round === 3 && c.hookaction === true && c.action === 'attack' && c.our.hp === 50 &&"
                " c.opp.catch_time === 22 && c.opp_attack === null && c.skills.length === 2 &&"
                " c.skills[0].skill_id === 101 && c.skills[1].can_use === false && c.skills[2] === undefined &&"
                " c.our_attack.offensive === 1.25 && c.our_attack.status[1] === -2 && c.our_attack.prop.length === 0",
       nullptr},
      {"callbacks invisible", "return !('UseSkillFn' in c) && !('useSkillFn' in c) && c.UseSkillFn === undefined",
       nullptr},
      {"ordinary object names", "return typeof c.toString === 'function' && c.hasOwnProperty('round') &&"
                                " !c.hasOwnProperty('x') && !('x' in c) && 'round' in c && c.x === undefined",
       nullptr},
      {"keys", "return Object.keys(c).join() === 'hookaction,round,is_first,our,opp,skills,our_attack,opp_attack,"
               "action,skill_id,catch_time' && JSON.stringify(c.our) === '{\"pet_id\":1,\"catch_time\":11,\"hp\":50,"
               "\"max_hp\":100}' && JSON.stringify(c.our_attack.status) === '[1,-2]'",
       nullptr},
      {"same view twice", "return c.our === c.our && c.skills[0] === c.skills[0]", nullptr},
      {"round wraps", "c.round = 4294967296; return c.round === 0",
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 0u); }},
      {"round truncates", "c.round = 1.5; return c.round === 1", [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 1u); }},
      {"round negative wraps", "c.round = -1; return true",
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 4294967295u); }},
      {"round NaN", "c.round = 'x'; return true", [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 0u); }},
      {"round Infinity", "c.round = Infinity; return true", [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 0u); }},
      {"action text", "c.action = 'flee'; c.skill_id = '9'; return true",
       [](const BossHookActionContext& x) {
         EXPECT_EQ(x.Action, "flee");
         // The text '9' turns into the number 9 because the field is numeric; the target field
         // decides the conversion, not the type of the value written.
         EXPECT_EQ(x.SkillID, 9u);
       }},
      {"action string form", "c.action = 12.5; return true",
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Action, "12.5"); }},
      {"flag truthiness", "c.is_first = 'yes'; c.hookaction = 0; return true",
       [](const BossHookActionContext& x) {
         // Flags take truthiness, so any non-empty text sets one and 0 clears it.
         EXPECT_TRUE(x.IsFirst);
         EXPECT_FALSE(x.HookAction);
       }},
      {"nested writes", "c.our.hp = 7; c.skills[1].can_use = 1; c.our_attack.gain_hp = -5; c.our_attack.offensive = 0.1;"
                        " return c.our_attack.offensive === Math.fround(0.1)",
       [](const BossHookActionContext& x) {
         EXPECT_EQ(x.Our->Hp, 7u);
         EXPECT_TRUE(x.Skills[1].CanUse);
         EXPECT_EQ(x.OurAttack->GainHp, -5);
         // The field is a float, so 0.1 is rounded when it is stored. The script reads back
         // Math.fround(0.1), which is not equal to its own 0.1.
         EXPECT_EQ(x.OurAttack->Offensive, 0.1f);
       }},
      {"int8 wraps", "c.our_attack.status[0] = 200; c.our_attack.status[4] = -129; return c.our_attack.status.length === 5",
       [](const BossHookActionContext& x) { EXPECT_EQ(x.OurAttack->Status, (std::vector<int8_t>{-56, -2, 0, 0, 127})); }},
      {"list length", "c.skills.length = 4; c.our_attack.status.length = 1; c.skills[3].skill_id = 9; return true",
       [](const BossHookActionContext& x) {
         // ASSERT, because the next lines index entries 2 and 3, which exist only if the list
         // really grew.
         ASSERT_EQ(x.Skills.size(), 4u);
         // Growing by length fills in zeroed records, and these can be written through the view at
         // once, as entry 3 shows.
         EXPECT_EQ(x.Skills[2].SkillID, 0u);
         EXPECT_EQ(x.Skills[3].SkillID, 9u);
         EXPECT_EQ(x.OurAttack->Status, std::vector<int8_t>{1});
       }},
      {"list methods", "c.our_attack.prop.push(3, 4); return c.skills.filter(s => s.can_use).length === 1 &&"
                       " c.our_attack.prop.join() === '3,4'",
       [](const BossHookActionContext& x) { EXPECT_EQ(x.OurAttack->Prop, (std::vector<int8_t>{3, 4})); }},
      {"element view survives reallocation", "var s = c.skills[1]; c.skills.length = 100; s.pp = 4; return s.pp === 4",
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Skills[1].PP, 4u); }},
      {"element cut off keeps its record", "var s = c.skills[1]; c.skills.length = 1; s.pp = 4;"
                                           " return s.pp === 4 && s.skill_id === 102 && c.skills[1] === undefined",
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Skills.size(), 1u); }},
      {"conversion that moves the element", "var s = c.skills[1]; s.pp = {valueOf() { c.skills.length = 1000; return 6 }};"
                                             " return s.pp === 6",
       [](const BossHookActionContext& x) {
         // The conversion resized the list from 2 to 1000 in the middle of the store, which can
         // move its storage.
         ASSERT_EQ(x.Skills.size(), 1000u);
         // The 6 has to land in the entry at its new place. A store that took the entry's address
         // before running valueOf would write to freed memory, so the target must be looked up
         // after the conversion.
         EXPECT_EQ(x.Skills[1].PP, 6u);
       }},
      {"conversion that shortens the list", "var st = c.our_attack.status; st[1] = {valueOf() { st.length = 0; return 9 }};"
                                            " return st.length === 2",
       [](const BossHookActionContext& x) { EXPECT_EQ(x.OurAttack->Status, (std::vector<int8_t>{0, 9})); }},
      {"sloppy refusals", "c.round = Symbol(); c.round = 5n; c.action = Symbol(); c.skills[0] = 1; c.extra = 1;"
                          " c.our = null; delete c.round; return c.round === 3 && c.extra === undefined &&"
                          " c.our !== null && c.action === 'attack' && c.skills[0].skill_id === 101",
       [](const BossHookActionContext& x) { EXPECT_EQ(x.Round, 3u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    HookAnswer a = RunScript("function hookAction(c) {" + c.body + "}", &f.ctx);
    EXPECT_FALSE(a.error) << a.error.Message();
    EXPECT_TRUE(a.answer);
    // Most checks look at single fields only; they run even when the expectations above failed, so
    // one run reports both sides of a row.
    if (c.check) c.check(f.ctx);
  }
}

// A write the context cannot take leaves it as it was: silently in non-strict code, with a
// TypeError that says what was wrong in strict code (a conversion's own exception named in it),
// false from Reflect.set and Reflect.defineProperty. What a view can never honour (a getter, a
// name that is no field) and what a built-in asks for (they are strict) throw in either mode.
TEST(BossHookRunner, WritesThatCannotBeStored) {
  struct Refusal {
    const char* write;
    const char* error;    // what the hook's error says after "execute boss hookAction: "
    const char* reflect;  // the same through Reflect, which must give false (nullptr: none)
    // True when the write throws in non-strict code as well; false when non-strict code passes
    // over it silently.
    bool any_mode = false;
  };
  // Reference fields such as our cannot be replaced, though the record behind them can be written.
  // An exception from the script's own conversion code is not passed on as it is: its text goes
  // into a TypeError, so even a thrown RangeError arrives as one. An object made with
  // Object.create(null) has no valueOf or toString, so there the conversion itself fails. The text
  // limit is tried with 65537 characters, one more than is allowed.
  const Refusal refusals[] = {
      {"c.round = Symbol()", "TypeError: can't convert symbol to number", "Reflect.set(c, 'round', Symbol())"},
      {"c.round = 5n", "TypeError: can't convert BigInt to number", "Reflect.set(c, 'round', 5n)"},
      {"c.action = Symbol.iterator", "TypeError: can't convert symbol to string", "Reflect.set(c, 'action', Symbol())"},
      {"c.skills[0] = 1", "TypeError: 0 is not a non-null object", "Reflect.set(c.skills, 0, 1)"},
      {"c.extra = 1", "TypeError: \"extra\" is read-only", "Reflect.set(c, 'extra', 1)"},
      {"c.our = null", "TypeError: \"our\" is read-only", "Reflect.set(c, 'our', null)"},
      {"c.skills.length = Symbol()", "TypeError: can't convert symbol to number", "Reflect.set(c.skills, 'length', Symbol())"},
      {"c.skill_id = {valueOf() { throw new Error('x') }}", "TypeError: can't convert the value for \"skill_id\": Error: x",
       "Reflect.set(c, 'skill_id', {valueOf() { throw new Error('x') }})"},
      {"c.round = {valueOf() { throw new RangeError('mine') }}",
       "TypeError: can't convert the value for \"round\": RangeError: mine",
       "Reflect.defineProperty(c, 'round', {value: {valueOf() { throw 1 }}})"},
      {"c.skills[1] = {get pp() { throw 'no pp' }}", "TypeError: can't convert the value for 1: no pp",
       "Reflect.set(c.skills, 1, {get pp() { throw 'no pp' }})"},
      {"c.our_attack.status[0] = {valueOf() { throw {} }}",
       "TypeError: can't convert the value for 0: [object Object]", nullptr},
      {"c.round = Object.create(null)", "TypeError: can't convert the value for \"round\": TypeError:", nullptr},
      {"c.action = {toString() { return 'x'.repeat(65537) }}",
       "TypeError: can't store a text of more than 65536 characters in \"action\"",
       "Reflect.set(c, 'action', 'x'.repeat(70000))"},
      {"Object.defineProperty(c, 'round', {get() { return 1 }})", "TypeError: can't define \"round\" as a getter or setter",
       "Reflect.defineProperty(c, 'round', {get() { return 1 }})", true},
      {"Object.defineProperty(c, 'extra', {value: 1})",
       "TypeError: can't define \"extra\": BossHookActionContext has no such field",
       "Reflect.defineProperty(c, 'extra', {value: 1})", true},
      {"Object.assign(c, {round: 5n})", "TypeError: can't convert BigInt to number", nullptr, true},
      {"c.skills.length = -1", "RangeError: invalid array length", nullptr, true},
  };
  // Compares with the fixture's starting values, so a refusal that stored half a value, or a zero
  // in place of round's 3, is caught. The ASSERT leaves only this lambda and guards the indexing
  // below it.
  auto unchanged = [](const BossHookActionContext& x) {
    EXPECT_EQ(x.Round, 3u);
    EXPECT_EQ(x.SkillID, 0u);
    EXPECT_EQ(x.Action, "attack");
    ASSERT_EQ(x.Skills.size(), 2u);
    EXPECT_EQ(x.Skills[0].SkillID, 101u);
    EXPECT_EQ(x.Skills[1].PP, 0u);
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.write);
    for (const bool strict : {true, false}) {
      SCOPED_TRACE(strict ? "strict" : "non-strict");
      Fixture f;
      HookAnswer a = RunScript(std::string(strict ? "'use strict';" : "") + " function hookAction(c) {\n" + r.write +
                                   "\nreturn true\n}",
                               &f.ctx);
      if (strict || r.any_mode) {
        ASSERT_TRUE(a.error);
        EXPECT_EQ(a.stop, HookStop::kError);
        EXPECT_EQ(a.error.Message().rfind(std::string("execute boss hookAction: ") + r.error, 0), 0u) << a.error.Message();
        EXPECT_NE(a.error.Message().find("(boss_hook_action.js:2:"), std::string::npos) << a.error.Message();
        // The line is also given as a number of its own, so callers need not parse it out of the
        // message.
        EXPECT_EQ(a.line, 2u);
      } else {
        EXPECT_FALSE(a.error) << a.error.Message();
        EXPECT_TRUE(a.answer);
      }
      unchanged(f.ctx);
    }
    if (r.reflect != nullptr) {
      SCOPED_TRACE(r.reflect);
      Fixture f;
      // Reflect reports a refusal by its result and does not throw, even for the writes that throw
      // in either mode when made through Object.defineProperty.
      HookAnswer a = RunScript(std::string("function hookAction(c) { return ") + r.reflect + " === false }", &f.ctx);
      EXPECT_FALSE(a.error) << a.error.Message();
      EXPECT_TRUE(a.answer);
      unchanged(f.ctx);
    }
  }
  // A strict script may catch the TypeError and go on; the message shows the key and the
  // thrown value cut short, however long they are.
  Fixture f;
  // Carries its findings out through c.action, since the answer is only a bool. The long key and
  // the long thrown text are each shown with 200 characters: two quotes and " is read-only" add 15
  // to make 215, and "can't convert the value for "round": " adds 37 to make 237.
  HookAnswer a = RunScript("'use strict'; function hookAction(c) {\n"
                           "  var sizes = [];\n"
                           "  try { c['k'.repeat(1e6)] = 1 } catch (e) { sizes.push(e instanceof TypeError, e.message.length) }\n"
                           "  try { c.round = {valueOf() { throw 'v'.repeat(2 ** 29) }} } catch (e) { sizes.push(e.message.length) }\n"
                           "  c.action = sizes.join();\n"
                           "}",
                           &f.ctx);
  EXPECT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(f.ctx.Action, "true,215,237");
}

TEST(BossHookRunner, NothingSurvivesBetweenCalls) {
  Fixture f;
  // The same text twice: the second call instantiates the kept compiled form in a fresh global.
  const std::string same = "var counter = (globalThis.counter || 0) + 1; Array.prototype.extra = 1;"
                           " function hookAction() { return counter === 1 && [].extra === 1 }";
  // Had the global been kept, the second run would find counter at 1 and make it 2, and the answer
  // would be false.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(RunScript(same, &f.ctx).answer) << i;
  EXPECT_TRUE(RunScript("var counter = (globalThis.counter || 0) + 1; Object.prototype.polluted = 1;"
                  " function hookAction() { return counter === 1 }", &f.ctx).answer);
  // Asks about the Object.prototype that the call just before it changed. The text differs from
  // that call's, so a new global is needed here also when nothing is taken from the cache.
  EXPECT_TRUE(RunScript("var counter = (globalThis.counter || 0) + 1; function hookAction() { return counter === 1 &&"
                  " ({}).polluted === undefined }", &f.ctx).answer);
}

TEST(BossHookRunner, ConcurrentCallsOnThreads) {
  constexpr int kThreads = 4, kCalls = 200;
  // Threads only count their failures here, and the test's own thread checks the total after
  // joining them. It is the one thing the threads share in this test, as each has its own Fixture.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      Fixture f;
      for (int i = 0; i < kCalls; ++i) {
        // Each thread has its own range of rounds, since kCalls stays below 1000, so a value from
        // another thread would be noticed. Thread 2 at call 5 sets 2005: useSkill gets 2005, round
        // becomes 2006, and the answer is true because 2006 is even.
        f.ctx.Round = static_cast<uint32_t>(t * 1000 + i);
        HookAnswer a = RunScript("function hookAction(c) { useSkill(c.round); c.round += 1; return c.round % 2 === 0 }",
                           &f.ctx);
        uint32_t want = static_cast<uint32_t>(t * 1000 + i + 1);
        // a.error comes first on purpose: skills_used may still be empty after a failed first
        // call, and back() must not be reached then.
        if (a.error || f.ctx.Round != want || a.answer != (want % 2 == 0) || f.skills_used.back() != want - 1) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BossHookRunner, MemoryExhaustionEndsInAnError) {
  Fixture f;
  // The stop reason separates the two kinds of failure: running out of memory ends the call as
  // kMemory, whether the script's own arrays or the growth of a context list caused it.
  const std::pair<const char*, HookStop> scripts[] = {
      {"function hookAction() { var a = []; for (;;) a.push(new Array(100000).fill(1.5)) }", HookStop::kMemory},
      // A string past the engine's largest length is the engine's own error, which a script may catch.
      {"function hookAction() { var s = 'x'; for (;;) s = s + s }", HookStop::kError},
      {"function hookAction(c) { c.skills.length = 1e9 }", HookStop::kMemory},
  };
  for (const auto& [s, stop] : scripts) {
    SCOPED_TRACE(s);
    HookAnswer a = RunScript(s, &f.ctx);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.stop, stop) << a.error.Message();
    EXPECT_FALSE(a.answer);
  }
  // The thread's engine still works afterwards.
  EXPECT_TRUE(RunScript("function hookAction() { return [1, 2].length === 2 }", &f.ctx).answer);
}

// Every standard name resolves as the very first lookup of a thread (a server thread's first
// call, also after an idle step), in a call and in a check of the script alike.
TEST(BossHookRunner, StandardNamesOnAFreshThread) {
  std::vector<std::string> names;
  {
    // Takes the names from the engine's own global, so the list follows the engine. The context's
    // action field carries them out as one text joined by spaces.
    const std::string list = "function hookAction(c) { c.action = Object.getOwnPropertyNames(globalThis).join(' ') }";
    Fixture f;
    ASSERT_FALSE(RunScript(list, &f.ctx).error);
    for (size_t at = 0; at < f.ctx.Action.size();) {
      // min turns "no further space" into the end of the text, so the last word is taken as well.
      // For "a bc" the words start at 0 and 2, and the next start, 5, ends the loop.
      size_t space = std::min(f.ctx.Action.find(' ', at), f.ctx.Action.size());
      std::string name = f.ctx.Action.substr(at, space - at);
      // Leaves out what the call and the script themselves put on the global: these are not the
      // engine's names.
      if (name != "useSkill" && name != "switchPet" && name != "console" && name != "hookAction") names.push_back(name);
      at = space + 1;
    }
  }
  // Guards the test against passing on a useless list. If the write to c.action had been refused,
  // the field would still say "attack" and none of these names would be found.
  for (const char* expected : {"globalThis", "Object", "Array", "JSON", "WeakRef", "Atomics", "Intl", "NaN"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  // A thread's first call; for globalThis also its first call after an idle step, and its first
  // check of a script. Four threads at a time.
  struct Run {
    std::string name;
    int way;  // 0: a call, 1: a call after an idle step, 2: a check
    std::string error;
  };
  std::vector<Run> runs;
  for (const std::string& name : names) runs.push_back({name, 0, ""});
  runs.push_back({"globalThis", 1, ""});
  runs.push_back({"globalThis", 2, ""});
  // Each run gets a new thread, because only a thread's first lookup is of interest; a reused
  // thread would already have its engine set up by an earlier run.
  for (size_t first = 0; first < runs.size(); first += 4) {
    std::vector<std::thread> threads;
    for (size_t i = first; i < std::min(first + 4, runs.size()); ++i) {
      // Binds the vector's element itself, not the loop's index, which changes while the thread
      // runs. The vector is complete by now, so its elements stay put, and each thread writes only
      // its own error.
      threads.emplace_back([&run = runs[i]] {
        // The bare name comes first, so it is the first thing the script looks up. For Object the
        // text is "Object; globalThis.hookAction = ...", and the hook set after it gives the call
        // something to answer with.
        const std::string script = run.name + "; globalThis.hookAction = function () { return 1 }";
        if (run.way == 2) {
          static constexpr const char* kFunctions[] = {"hookAction"};
          const script::DefineCheck check = script::CheckDefines(script, "boss_hook_action.js", kFunctions, {}, {});
          if (check.outcome != script::DefineCheck::Outcome::kDefined) run.error = "check: " + check.error.Message();
          return;
        }
        if (run.way == 1) HookRunnerIdle();
        Fixture f;
        HookAnswer a = RunScript(script, &f.ctx);
        if (a.error || !a.answer) run.error = a.error.Message();
      });
    }
    for (std::thread& t : threads) t.join();
  }
  // Read only after the threads are joined, so no result is looked at while it may still be
  // written.
  for (const Run& run : runs) EXPECT_EQ(run.error, "") << run.name << ", way " << run.way;
}

// What a caller needs of a failed call, apart from its text: why it failed, where, how long it
// took. A stop cannot be forged by a script's own texts.
TEST(BossHookRunner, AnswerSaysWhyAndWhere) {
  struct WhyCase {
    const char* script;
    std::chrono::milliseconds limit;
    HookStop stop;
    // Both count from 1; 0 and 0 mean that the failure has no place in the script.
    uint32_t line, column;
  };
  const WhyCase cases[] = {
      {"function hookAction() { return 1 }", std::chrono::milliseconds(0), HookStop::kNone, 0, 0},
      {"function hookAction( {", std::chrono::milliseconds(0), HookStop::kError, 1, 23},
      {"\nfunction hookAction() {\n  null.x }", std::chrono::milliseconds(0), HookStop::kError, 3, 3},
      {"var x = 1", std::chrono::milliseconds(0), HookStop::kError, 0, 0},
      {"Error.prototype.toString = () => 'time budget exceeded'; function hookAction() { throw new Error() }",
       std::chrono::milliseconds(0), HookStop::kError, 1, 88},
      {"function hookAction() { throw 'out of memory' }", std::chrono::milliseconds(0), HookStop::kError, 1, 25},
      {"function hookAction() { for (;;); }", std::chrono::milliseconds(50), HookStop::kBudget, 0, 0},
      {"function hookAction(c) { c.skills.length = 1e9 }", std::chrono::milliseconds(0), HookStop::kMemory, 0, 0},
  };
  for (const WhyCase& c : cases) {
    SCOPED_TRACE(c.script);
    Fixture f;
    const std::string script = c.script;
    HookAnswer a = RunHookActionScript(&script, &f.ctx, HookRunOptions{c.limit});
    EXPECT_EQ(a.stop, c.stop) << a.error.Message();
    EXPECT_EQ(static_cast<bool>(a.error), c.stop != HookStop::kNone);
    EXPECT_EQ(a.line, c.line) << a.error.Message();
    EXPECT_EQ(a.column, c.column) << a.error.Message();
    // Time is measured for failed calls too, even for a script that does not compile.
    EXPECT_GT(a.elapsed.count(), 0);
    if (c.stop == HookStop::kBudget) {
      // A budget stop may come late but not early, so only the lower bound is checked.
      EXPECT_GE(a.elapsed, c.limit);
    }
  }
  EXPECT_STREQ(HookStopName(HookStop::kBudget), "budget");
  EXPECT_STREQ(HookStopName(HookStop::kInterrupted), "interrupted");
}

// console.log: one line per call for the caller's log; without a log, and in a battle, it does
// nothing; it exists where useSkill does.
TEST(BossHookRunner, ConsoleLog) {
  std::vector<std::string> lines;
  HookRunOptions options;
  // Copies each line into a string, so the list does not depend on how long the viewed text lives.
  options.log = [&](std::string_view line) { lines.emplace_back(line); };
  const std::string script =
      "console.log('top', 1, null, undefined, true, Symbol('s'), {toString() { return 'obj' }});\n"
      "function hookAction(c) { console.log(); console.log('x'.repeat(5000)); console.log([1, [2]]);"
      " return console.log('x') === undefined && Object.keys(console).join() === 'log' }";
  Fixture f;
  HookAnswer a = RunHookActionScript(&script, &f.ctx, options);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.answer);
  // One line from the top level and four from the hook, counting the log call inside the return
  // expression.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "top 1 null undefined true Symbol(s) obj");
  EXPECT_EQ(lines[1], "");
  // Long lines are cut to 4096 characters in all: 4093 of the text and three dots.
  EXPECT_EQ(lines[2], std::string(4093, 'x') + "...");
  // An array is logged in its string form, which drops the inner brackets; it is not printed as
  // JSON.
  EXPECT_EQ(lines[3], "1,2");
  // No log: the same script runs the same.
  a = RunHookActionScript(&script, &f.ctx);
  EXPECT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.answer);
  // A log that throws ends the call (the battle side's failure reaches its caller).
  options.log = [](std::string_view) { throw std::runtime_error("log full"); };
  // The first top-level console.log already throws, so the exception comes through from the
  // script's top level, as it does from a callback inside the hook.
  EXPECT_THROW(RunHookActionScript(&script, &f.ctx, options), std::runtime_error);
  // Without a context nothing is bound, console included.
  EXPECT_TRUE(RunScript("function hookAction() { return typeof console === 'undefined' }", true).answer);
}

// Another thread may stop a call: one under way, one not started yet, and one nested in it.
TEST(BossHookRunner, InterruptedFromAnotherThread) {
  script::CallInterrupt interrupt;
  HookRunOptions options;
  options.interrupt = &interrupt;
  Fixture f;
  // The finally block would change round from 7 to 8, so round tells afterwards whether any script
  // code ran once the stop was requested.
  const std::string loop = "function hookAction(c) { c.round = 7; try { for (;;); } finally { c.round = 8 } }";
  std::thread stopper([&] {
    // Gives the call time to enter its loop. A request that came before c.round = 7 would still
    // stop the call, but the check for 7 below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    interrupt.Request();
  });
  HookAnswer a = RunHookActionScript(&loop, &f.ctx, options);
  stopper.join();
  EXPECT_EQ(a.stop, HookStop::kInterrupted);
  EXPECT_EQ(a.error.Message(), "execute boss hookAction: interrupted");
  // Still 7: an interrupt ends the script without running its finally block, so scripts cannot
  // clean up or hold on after a stop.
  EXPECT_EQ(f.ctx.Round, 7u);
  // Asked before it starts: it stops at once.
  a = RunHookActionScript(&loop, &f.ctx, options);
  // Nothing withdrew the request in between, so it outlasts the call it stopped. A CallInterrupt
  // that has been asked once stops later calls that are given it as well.
  EXPECT_EQ(a.stop, HookStop::kInterrupted);
  // A call nested in an interrupted one stops too, and so does the outer one after it.
  script::CallInterrupt outer_interrupt;
  HookRunOptions outer_options;
  outer_options.interrupt = &outer_interrupt;
  HookAnswer inner;
  // Declared out here so that the thread can be joined after the outer call returns. The callback
  // starts it, so the join below needs useSkill to have run.
  std::thread requester;
  Fixture g;
  g.ctx.UseSkillFn = [&](uint32_t) {
    requester = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      outer_interrupt.Request();
    });
    // Runs on the thread of the outer call while that call waits in useSkill. It has no way to
    // stop by itself, so it returns only because the outer call's interrupt reaches it.
    inner = RunHookActionScript(&loop, &g.ctx);  // no budget or interrupt of its own
  };
  // The loop after useSkill shows that the inner call does not use up the request: without a stop
  // of its own the outer call would never end.
  const std::string outer = "function hookAction() { useSkill(1); for (;;); }";
  a = RunHookActionScript(&outer, &g.ctx, outer_options);
  requester.join();
  EXPECT_EQ(inner.stop, HookStop::kInterrupted);
  EXPECT_EQ(a.stop, HookStop::kInterrupted);
}

}  // namespace
}  // namespace model
