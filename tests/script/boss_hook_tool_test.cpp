// End to end: the boss-hook tool as a boss designer runs it.
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/subprocess.h"

namespace {

using nlohmann::json;
using testsupport::BinPath;
using testsupport::Run;
using testsupport::RunResult;
using testsupport::TempDir;

const char* kScript = R"(function hookAction(ctx) {
  if (ctx === null || typeof ctx !== 'object') return ctx;
  useSkill(ctx.skills[0].skill_id);
  switchPet(ctx.our.catch_time);
  ctx.round += 1;
  ctx.action = 'skill';
})";

// Starts the tool directly with the given arguments. Tests that need a pipe, a memory limit or a
// signal build their own command instead.
RunResult Tool(std::vector<std::string> args) { return Run({.program = BinPath("boss-hook"), .args = std::move(args)}); }

// One run of kScript: options go before the script path, and the context, if any, goes last.
struct Case {
  const char* name;
  std::vector<std::string> options;
  const char* context;  // nullptr: no CONTEXT argument
  int status;
  json want;            // the expected output (without "context" unless given)
};

// Compares the whole output object, so an unexpected extra key fails a case just as a wrong value
// does. The context is taken out first and checked apart, because it is much larger than what a
// case wants to spell out.
TEST(BossHookTool, Runs) {
  // Lists of calls are parsed from text because a nested brace list is ambiguous to the JSON
  // library: a list of pairs that each start with a string becomes an object. The expected outputs
  // rely on that very rule, and an empty list has to be written json::array(), since empty braces
  // give null.
  const json both_calls = json::parse(R"([{"fn":"useSkill","arg":7},{"fn":"switchPet","arg":42}])");
  const Case cases[] = {
      {"object context", {}, R"({"round":1,"our":{"catch_time":42},"skills":[{"skill_id":7}],"hookaction":false})", 0,
       {{"answer", false}, {"error", nullptr}, {"stop", nullptr}, {"calls", both_calls}}},
      {"no use skill", {"--no-use-skill"}, R"({"our":{"catch_time":42},"skills":[{"skill_id":7}]})", 0,
       {{"answer", false}, {"error", nullptr}, {"stop", nullptr}, {"calls", json::parse(R"([{"fn":"switchPet","arg":42}])")}}},
      {"no switch pet", {"--no-switch-pet"}, R"({"our":{"catch_time":42},"skills":[{"skill_id":7}]})", 0,
       {{"answer", false}, {"error", nullptr}, {"stop", nullptr}, {"calls", json::parse(R"([{"fn":"useSkill","arg":7}])")}}},
      {"null context", {}, "null", 0, {{"answer", true}, {"error", nullptr}, {"stop", nullptr}, {"calls", json::array()}}},
      {"flag", {}, "false", 0, {{"answer", false}, {"error", nullptr}, {"stop", nullptr}, {"calls", json::array()}}},
      {"text", {}, R"("x")", 0, {{"answer", true}, {"error", nullptr}, {"stop", nullptr}, {"calls", json::array()}}},
      // Without CONTEXT the hook gets an empty context, as from {}.
      {"omitted", {}, nullptr, 1,
       {{"answer", false},
        {"error", "execute boss hookAction: TypeError: ctx.skills[0] is undefined at hookAction (boss_hook_action.js:3:3(88))"},
        {"stop", "error"},
        {"calls", json::array()}}},
      {"missing our", {}, R"({"skills":[{"skill_id":7}]})", 1,
       {{"answer", false},
        {"error", "execute boss hookAction: TypeError: ctx.our is null at hookAction (boss_hook_action.js:4:3(124))"},
        {"stop", "error"},
        {"calls", json::parse(R"([{"fn":"useSkill","arg":7}])")}}},
  };
  // The directory must outlive the loop, since each run reads its script and context from it.
  TempDir dir;
  const std::string script = dir.Write("boss.js", kScript);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.push_back(script);
    // Every case rewrites the same ctx.json, which works because a run has ended before the next
    // one starts. With no context the argument is left out altogether, which is not the same as
    // passing "null".
    if (c.context != nullptr) args.push_back(dir.Write("ctx.json", c.context));
    RunResult r = Tool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // With exceptions turned off, text that is not JSON yields a discarded value, so the assertion
    // below can print the raw output. That assertion leaves the whole test, and the remaining
    // cases do not run.
    json out = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << r.out;
    // A missing context and a null one are treated alike from here on. The key is then erased so
    // that the rest can be compared with the expected output in one step.
    json context = out.contains("context") ? out["context"] : json();
    out.erase("context");
    EXPECT_EQ(out, c.want);
    // Only an object context is written back. The first character is enough to tell, and an
    // omitted context counts as an object because the hook then gets an empty one.
    bool is_object = c.context == nullptr || c.context[0] == '{';
    EXPECT_EQ(!context.is_null(), is_object);
    if (std::string(c.name) == "object context") {
      // The printed context is the one the hook has changed: round went in as 1 and the script
      // added 1, while catch_time was only read and stays 42.
      EXPECT_EQ(context["round"], 2);
      EXPECT_EQ(context["action"], "skill");
      EXPECT_EQ(context["opp"], nullptr);
      EXPECT_EQ(context["our"]["catch_time"], 42);
    }
  }
}

// Usage errors end with status 2 and print nothing on standard output, which sets them apart from
// a failing script, whose status is 1 and whose output is still JSON.
TEST(BossHookTool, BadInputIsAUsageError) {
  TempDir dir;
  const std::string script = dir.Write("boss.js", kScript);
  struct Bad {
    std::vector<std::string> args;
    // Matched as a substring, because the full message may also hold the path of the temporary
    // directory.
    std::string err;  // part of standard error
  };
  // The files are written while this table is built, so each needs its own name; a shared name
  // would leave only the last content for all the runs. The option cases cover both spellings,
  // "--name value" and "--name=value". A value that starts with a dash, such as -1s, is still
  // taken as the value and then refused for being negative.
  const Bad cases[] = {
      {{dir.path() + "/missing.js"}, "missing.js"},
      {{script, dir.Write("broken.json", "{\"round\": ")}, "broken.json: not valid JSON"},
      {{script, dir.Write("typed.json", R"({"our":{"hp":"full"}})")},
       "typed.json: our.hp: want an unsigned 32-bit integer, got a string"},
      {{script, dir.Write("array.json", "[]")}, "array.json: want an object, null, a flag, a number or a string"},
      {{}, "missing SCRIPT"},
      {{"--bogus", script}, "unknown option --bogus"},
      {{script, "--time-limit"}, "option --time-limit needs a value (DURATION)"},
      {{"--time-limit=soon", script}, "invalid value \"soon\" for --time-limit: time: invalid duration \"soon\""},
      {{"--time-limit", "-1s", script}, "invalid value \"-1s\" for --time-limit: a duration must not be negative"},
      {{"--repeat", "0", script}, "invalid value \"0\" for --repeat: want a whole number of at least 1"},
      {{"--repeat=1x", script}, "invalid value \"1x\" for --repeat"},
      {{"--no-use-skill=yes", script}, "option --no-use-skill takes no value"},
      // Inputs that are not a script's text: a folder, and one that never ends.
      {{dir.path()}, "cannot read " + dir.path() + ": Is a directory"},
      {{script, dir.path()}, "cannot read " + dir.path() + ": Is a directory"},
      {{"/dev/zero"}, "cannot read /dev/zero: larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult r = Tool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Asking for help is a success, so the text goes to standard output with status 0.
  for (const char* flag : {"--help", "-h"}) {
    RunResult help = Tool({flag});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--no-switch-pet"), std::string::npos);
    EXPECT_NE(help.out.find("Without CONTEXT the hook receives an empty context"), std::string::npos);
  }
  // Script and context cannot both come from "-", since the first read would use up the input.
  RunResult both = Tool({"-", "-"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("standard input can be read only once"), std::string::npos) << both.err;
}

// A context member that names no field is ignored, with one warning per key naming the
// closest field; what the fields hold is unchanged.
TEST(BossHookTool, UnknownContextKeysAreNamed) {
  TempDir dir;
  // The hook answers true only if round was read as 2 and max_hp is still 0, which shows that the
  // misspelt maxhp of 9 was not taken for it.
  const std::string script = dir.Write("boss.js", "function hookAction(c) { return c.round === 2 && c.our.max_hp === 0 }");
  const std::string context = dir.Write(
      "ctx.json", R"({"round": 2, "rounds": 3, "our": {"maxhp": 9, "wings": 1}, "skills": [{"ppp": 1}, {"ppp": 2}]})");
  RunResult r = Tool({script, context});
  // Unknown keys only cause warnings, so the run still succeeds.
  EXPECT_EQ(r.status, 0) << r.err;
  json out = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << r.out;
  EXPECT_EQ(out["answer"], true);
  const std::string prefix = "boss-hook: warning: " + context + ": ";
  // The whole of standard error is compared, which fixes the order and number of the warnings. The
  // key ppp occurs in two skills but is reported once, at index 0, and wings gets no suggestion
  // because no field name is close to it.
  EXPECT_EQ(r.err, prefix + "rounds: unknown key, ignored (did you mean round?)\n" + prefix +
                       "our.maxhp: unknown key, ignored (did you mean max_hp?)\n" + prefix +
                       "our.wings: unknown key, ignored\n" + prefix +
                       "skills[0].ppp: unknown key, ignored (did you mean pp?)\n");
}

// SCRIPT or CONTEXT from standard input; the docs' example runs without a context.
TEST(BossHookTool, StandardInputAndNoContext) {
  TempDir dir;
  const std::string script = dir.Write("boss.js", "function hookAction(c) { useSkill(c.round); return c.round === 4 }");
  const std::string context = dir.Write("ctx.json", R"({"round": 4})");
  // Feeds input to the tool through a pipe. After -c and the command text, bash binds $0 to the
  // input, $1 to the tool and the rest to the tool's own arguments, so nothing has to be quoted
  // into the command. The ${@:2} slice needs bash rather than plain sh, printf '%s' passes the
  // input on unchanged, and the pipeline's status is that of the tool, its last command.
  auto piped = [&](const std::string& input, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "printf '%s' \"$0\" | exec \"$1\" \"${@:2}\"", input, BinPath("boss-hook")});
    return testsupport::Run({.program = "/bin/bash", .args = args});
  };
  // The same script and context are given twice, with the script piped first and the context piped
  // second; both runs must give the same answer and calls.
  for (RunResult r : {piped("function hookAction(c) { useSkill(c.round); return c.round === 4 }", {"-", context}),
                      piped(R"({"round": 4})", {script, "-"})}) {
    EXPECT_EQ(r.status, 0) << r.err;
    json out = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << r.out;
    EXPECT_EQ(out["answer"], true);
    EXPECT_EQ(out["calls"], json::parse(R"([{"fn":"useSkill","arg":4}])"));
  }
  // With an empty context our is null, so the first branch is skipped, and skills is empty, so no
  // skill is ready. The hook returns false before it reaches the last useSkill.
  const std::string example = dir.Write("example.js", R"(
function hookAction(ctx) {
  if (ctx.our && ctx.our.hp * 4 < ctx.our.max_hp) {
    useSkill(900);
    return true;
  }
  const ready = ctx.skills.filter(s => s.can_use && s.pp > 0);
  if (ready.length === 0) return false;
  useSkill(ready[ready.length - 1].skill_id);
  ctx.action = "skill";
})");
  RunResult r = Tool({example});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(json::parse(r.out)["answer"], false);
}

// The first Ctrl-C stops the call under way, which reports what it did, as interrupted; the
// status is 130.
TEST(BossHookTool, InterruptedRunEndsWith130) {
  TempDir dir;
  // A time limit of 0 means none, so only the signal can end the loop. With five repeats asked
  // for, the interrupt also has to end the whole run and not just the current call.
  testsupport::Child child({.program = BinPath("boss-hook"),
                            .args = {"--time-limit", "0", "--repeat", "5",
                                     dir.Write("loop.js", "function hookAction(c) { useSkill(3); for (;;); }")}});
  // Gives the tool time to start and enter the loop. A signal that came earlier would find no call
  // under way, and the output checked below would differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(child.pid(), SIGINT), 0);
  RunResult r = child.Wait();
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "boss-hook: interrupted\n");  // the tool's own exit, not death by the signal
  json out = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << r.out;
  EXPECT_EQ(out["stop"], "interrupted");
  EXPECT_EQ(out["error"], "execute boss hookAction: interrupted");
  // The call made before the loop is kept in the output although the hook never returned.
  EXPECT_EQ(out["calls"], json::parse(R"([{"fn":"useSkill","arg":3}])"));
}

// The time limit (1s unless told), --repeat, and what the output says of what JSON cannot hold.
TEST(BossHookTool, LimitsRepeatAndWarnings) {
  TempDir dir;
  // Shared by all the cases: round starts at 1 and status with one entry, and the checks below
  // count from there.
  const std::string context = dir.Write("ctx.json", R"({"round":1,"our_attack":{"status":[1]}})");
  // A null error stands for a run that succeeds. The optional check looks at the parts of the
  // output that only its own case cares about.
  struct LimitCase {
    const char* name;
    std::vector<std::string> options;
    const char* script;
    int status;
    json error;
    std::function<void(const json&)> check;
  };
  // An error's prefix tells the stage: a loop at the top level fails under "run boss script", one
  // inside the hook under "execute boss hookAction". The case without a limit spins for 1200 ms,
  // long enough to outlast the default of one second.
  const LimitCase cases[] = {
      {"endless loop, default limit", {}, "function hookAction(c) { c.round = 5; for (;;); }", 1,
       "execute boss hookAction: time budget exceeded",
       [](const json& out) { EXPECT_EQ(out["context"]["round"], 5); }},
      {"endless loop, own limit", {"--time-limit", "100ms"}, "while (true) {}", 1, "run boss script: time budget exceeded",
       nullptr},
      {"no limit", {"--time-limit=0"}, "function hookAction() { var t = Date.now(); while (Date.now() - t < 1200); }", 0,
       nullptr, nullptr},
      // Each run starts afresh: nothing of the runs before shows in the last one.
      {"repeat", {"--repeat", "3"},
       "var n = (globalThis.n || 0) + 1; Object.prototype.x = (Object.prototype.x || 0) + 1;"
       " function hookAction(c) { useSkill(c.round); c.round += n + ({}).x; c.our_attack.status.push(9) }",
       0, nullptr,
       [](const json& out) {
         // In a fresh run n and x are both 1, so round becomes 1 + 1 + 1 = 3. A global, a
         // prototype or a context left over from an earlier run would make it larger.
         EXPECT_EQ(out["context"]["round"], 3);
         EXPECT_EQ(out["context"]["our_attack"]["status"], json::parse("[1,9]"));
         // Only the last run's calls are listed, and its argument of 1 shows that the context was
         // back at its starting round.
         EXPECT_EQ(out["calls"], json::parse(R"([{"fn":"useSkill","arg":1}])"));
       }},
      {"not representable", {}, "function hookAction(c) { c.our_attack.offensive = -Infinity }", 0, nullptr,
       [](const json& out) {
         EXPECT_EQ(out["context"]["our_attack"]["offensive"], nullptr);
         // The null alone could be mistaken for a real value, so the warning names the path and
         // what stood there.
         EXPECT_EQ(out["warnings"], json::parse(R"(["context.our_attack.offensive: -Infinity cannot be represented in JSON; written as null"])"));
       }},
      {"many calls", {}, "function hookAction() { for (var i = 0; i < 10005; i++) useSkill(i) }", 0, nullptr,
       [](const json& out) {
         // The list stops at 10000 entries and the rest are only counted: 10005 calls leave 5 for
         // the warning.
         EXPECT_EQ(out["calls"].size(), 10000u);
         EXPECT_EQ(out["warnings"], json::parse(R"(["calls: 5 more calls not listed"])"));
       }},
      {"text with NUL", {}, "function hookAction(c) { c.action = 'a\\u0000\"b' }", 0, nullptr,
       [](const json& out) { EXPECT_EQ(out["context"]["action"], std::string("a\0\"b", 4)); }},
      // Why a call failed is a field of its own, which the script's texts cannot imitate.
      {"forged stop text", {}, "Error.prototype.toString = () => 'time budget exceeded';"
                               " function hookAction() { throw new Error('x') }",
       1, "execute boss hookAction: time budget exceeded at hookAction (boss_hook_action.js:1:88(87))",
       [](const json& out) { EXPECT_EQ(out["stop"], "error"); }},
      {"out of memory", {}, "function hookAction(c) { c.skills.length = 1e9 }", 1, "execute boss hookAction: out of memory",
       [](const json& out) { EXPECT_EQ(out["stop"], "memory"); }},
      {"log", {}, "console.log('top', 1); function hookAction(c) { console.log({toString() { return 'me' }}, [1, 2]) }", 0,
       nullptr, [](const json& out) { EXPECT_EQ(out["log"], json::parse(R"(["top 1", "me 1,2"])")); }},
      {"many log lines", {}, "function hookAction() { for (var i = 0; i < 10003; i++) console.log(i) }", 0, nullptr,
       [](const json& out) {
         // Log lines have the same limit of 10000 but are counted separately, so 10003 lines leave
         // 3.
         EXPECT_EQ(out["log"].size(), 10000u);
         EXPECT_EQ(out["warnings"], json::parse(R"(["log: 3 more lines not listed"])"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.push_back(dir.Write("boss.js", c.script));
    args.push_back(context);
    RunResult r = Tool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    json out = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << r.out;
    EXPECT_EQ(out["error"], c.error);
    // The stop reason is derived from the error where that is possible: none on success, "budget"
    // when the text ends with the time message. The forged text goes on with a position after that
    // message, so it does not match here, and its own check expects "error"; the memory case
    // checks its reason itself too.
    if (c.error.is_null()) {
      EXPECT_EQ(out["stop"], nullptr);
    } else if (c.error.get<std::string>().ends_with(": time budget exceeded")) {
      EXPECT_EQ(out["stop"], "budget");
    }
    // The log key appears only when something was logged. This is judged by looking for
    // console.log in the script's source, so a new case that mentions it must also reach it.
    EXPECT_EQ(out.contains("log"), c.script != nullptr && std::string(c.script).find("console.log") != std::string::npos);
    if (c.check) c.check(out);
  }
}

// An allocation that fails inside the engine's call ends the call with an error, not the
// process (the address space is limited so that the list cannot be allocated).
TEST(BossHookTool, FailedAllocationIsAnError) {
#ifdef KWIL_SANITIZER
  // Skipped rather than run with a higher limit, since the limit is what makes the allocation
  // fail.
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit in a limited address space";
#endif
  TempDir dir;
  const std::string context = dir.Write("ctx.json", "{}");
  // The shell lowers its own address space and then replaces itself with the tool, which inherits
  // the limit. The unit is KiB, so 2300000 is about 2.36 GB. Here $0 is the tool and "$@" its
  // arguments, and the time limit is off so that slowness cannot end the call first.
  auto limited = [&](const char* script) {
    return testsupport::Run({.program = "/bin/sh",
                .args = {"-c", "ulimit -v 2300000 && exec \"$0\" \"$@\"", BinPath("boss-hook"), "--time-limit", "0",
                         dir.Write("boss.js", script), context}});
  };
  // A trivial hook runs under the same limit first. If even that fails, the engine could not start
  // here, and the failure below would say nothing about allocations.
  RunResult probe = limited("function hookAction() { return 1 }");
  if (probe.status != 0) GTEST_SKIP() << "the engine does not start in 2.3 GB of address space here: " << probe.out;
  // Within what a call may allocate (128 MiB), but not within the address space left.
  RunResult r = limited("function hookAction(c) { c.skills.length = 1e7 }");
  // Status 1 with readable JSON shows that the tool itself survived and reported the failure as it
  // would any script error.
  EXPECT_EQ(r.status, 1) << r.err;
  json out = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << r.out;
  EXPECT_EQ(out["error"], "execute boss hookAction: out of memory");
}

}  // namespace
