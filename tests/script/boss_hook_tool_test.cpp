// End to end: the boss-hook tool as a boss designer runs it.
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

RunResult Tool(std::vector<std::string> args) { return Run({.program = BinPath("boss-hook"), .args = std::move(args)}); }

struct Case {
  const char* name;
  std::vector<std::string> options;
  const char* context;  // nullptr: no CONTEXT argument
  int status;
  json want;            // the expected output (without "context" unless given)
};

TEST(BossHookTool, Runs) {
  const json both_calls = json::parse(R"([{"fn":"useSkill","arg":7},{"fn":"switchPet","arg":42}])");
  const Case cases[] = {
      {"object context", {}, R"({"round":1,"our":{"catch_time":42},"skills":[{"skill_id":7}],"hookaction":false})", 0,
       {{"answer", false}, {"error", nullptr}, {"calls", both_calls}}},
      {"no use skill", {"--no-use-skill"}, R"({"our":{"catch_time":42},"skills":[{"skill_id":7}]})", 0,
       {{"answer", false}, {"error", nullptr}, {"calls", json::parse(R"([{"fn":"switchPet","arg":42}])")}}},
      {"no switch pet", {"--no-switch-pet"}, R"({"our":{"catch_time":42},"skills":[{"skill_id":7}]})", 0,
       {{"answer", false}, {"error", nullptr}, {"calls", json::parse(R"([{"fn":"useSkill","arg":7}])")}}},
      {"null context", {}, "null", 0, {{"answer", true}, {"error", nullptr}, {"calls", json::array()}}},
      {"flag", {}, "false", 0, {{"answer", false}, {"error", nullptr}, {"calls", json::array()}}},
      {"text", {}, R"("x")", 0, {{"answer", true}, {"error", nullptr}, {"calls", json::array()}}},
      {"omitted", {}, nullptr, 0, {{"answer", true}, {"error", nullptr}, {"calls", json::array()}}},
      {"missing our", {}, R"({"skills":[{"skill_id":7}]})", 1,
       {{"answer", false},
        {"error", "execute boss hookAction: TypeError: ctx.our is null at hookAction (boss_hook_action.js:4:3(124))"},
        {"calls", json::parse(R"([{"fn":"useSkill","arg":7}])")}}},
  };
  TempDir dir;
  const std::string script = dir.Write("boss.js", kScript);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.push_back(script);
    if (c.context != nullptr) args.push_back(dir.Write("ctx.json", c.context));
    RunResult r = Tool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    json out = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << r.out;
    json context = out.contains("context") ? out["context"] : json();
    out.erase("context");
    EXPECT_EQ(out, c.want);
    bool is_object = c.context != nullptr && c.context[0] == '{';
    EXPECT_EQ(!context.is_null(), is_object);
    if (std::string(c.name) == "object context") {
      EXPECT_EQ(context["round"], 2);
      EXPECT_EQ(context["action"], "skill");
      EXPECT_EQ(context["opp"], nullptr);
      EXPECT_EQ(context["our"]["catch_time"], 42);
    }
  }
}

TEST(BossHookTool, BadInputIsAUsageError) {
  TempDir dir;
  const std::string script = dir.Write("boss.js", kScript);
  struct Bad {
    std::vector<std::string> args;
    std::string err;  // part of standard error
  };
  const Bad cases[] = {
      {{dir.path() + "/missing.js"}, "missing.js"},
      {{script, dir.Write("broken.json", "{\"round\": ")}, "broken.json: not valid JSON"},
      {{script, dir.Write("typed.json", R"({"our":{"hp":"full"}})")},
       "typed.json: our.hp: want an unsigned 32-bit integer, got a string"},
      {{script, dir.Write("array.json", "[]")}, "array.json: want an object, null, a flag, a number or a string"},
      {{}, "missing SCRIPT"},
      {{"--bogus", script}, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult r = Tool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  RunResult help = Tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--no-switch-pet"), std::string::npos);
}

}  // namespace
