// One hook call as a battle makes it: fresh realm, compile, run, find and call the hook.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "modules/config/model/boss_hook_runner.h"

namespace {

const std::string kHook = R"(// A typical boss: heal when low, otherwise the strongest usable skill.
function hookAction(ctx) {
  if (ctx.our && ctx.our.hp * 4 < ctx.our.max_hp) {
    useSkill(900);
    return true;
  }
  var best = 0;
  for (var i = 0; i < ctx.skills.length; i++) {
    if (ctx.skills[i].can_use && ctx.skills[i].pp > 0) best = ctx.skills[i].skill_id;
  }
  if (best) useSkill(best);
  ctx.action = best ? "skill" : "wait";
})";

void BM_RunHookActionScript(benchmark::State& state) {
  model::BossHookActionContext ctx;
  ctx.Our = std::make_shared<model::BossHookPetContext>(model::BossHookPetContext{1, 2, 80, 100});
  ctx.Skills = {{101, 5, true}, {102, 0, false}, {103, 3, true}, {104, 1, false}};
  uint32_t used = 0;
  ctx.UseSkillFn = [&](uint32_t id) { used = id; };
  for (auto _ : state) {
    model::HookAnswer a = model::RunHookActionScript(&kHook, &ctx);
    if (a.error) state.SkipWithError(a.error.Message().c_str());
    benchmark::DoNotOptimize(used);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunHookActionScript)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RunHookActionScript)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(2);

}  // namespace

BENCHMARK_MAIN();
