// One hook call as a battle makes it (fresh global, the compiled script instantiated, the
// hook found and called with a live view of the context), beside the same hook run in a
// fresh Node `vm` context per call (node_vm_hook.js), measured in the same run.
//
// BM_SideBySide alternates batches of the two and reports both per-call times and
// node_over_ours, how many times faster our call is. It also runs batches of the engine's
// floor (BM_FreshGlobalFloor: what any call costs before the hook does anything) and reports
// node_over_floor, the best ratio a call with a fresh global can reach on this machine. The
// Node benchmarks are skipped when no `node` is on PATH.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "modules/config/model/boss_hook_runner.h"
#include "platform/script/engine.h"
#include "platform/script/stencil_cache.h"

extern char** environ;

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

// The battle side of one call: a fresh context each time, as a battle would fill it.
struct Battle {
  uint32_t used = 0;
  bool Call() {
    model::BossHookActionContext ctx;
    ctx.Our = std::make_shared<model::BossHookPetContext>(model::BossHookPetContext{1, 2, 80, 100});
    ctx.Skills = {{101, 5, true}, {102, 0, false}, {103, 3, true}, {104, 1, false}};
    ctx.UseSkillFn = [this](uint32_t id) { used = id; };
    model::HookAnswer a = model::RunHookActionScript(&kHook, &ctx);
    return !a.error && used == 103 && ctx.Action == "skill";
  }
};

// The engine's share of every call, with nothing of ours: a fresh global, a (cached) script
// instantiated in it, which sets up the built-ins any script needs (Object and Function with
// their methods), and the call's share of collecting the global afterwards.
bool FloorCall() {
  static const std::string kScript = "function hookAction() {}";
  JSContext* cx = script::ThreadContext();
  if (cx == nullptr) return false;
  bool ok = false;
  {
    script::CallRealm realm(cx, script::CallLimits{});
    if (realm.ok()) {
      JS::RootedScript compiled(cx, script::ThreadStencils().Instantiate(cx, "floor.js", kScript));
      ok = compiled != nullptr;
    }
  }
  script::EndCall(cx);
  return ok;
}

// A node process running node_vm_hook.js, driven over pipes.
class NodeBaseline {
 public:
  static std::unique_ptr<NodeBaseline> Start(std::string* why) {
    std::string node = FindNode();
    if (node.empty()) {
      *why = "no node on PATH";
      return nullptr;
    }
    char hook_path[] = "/tmp/boss_hook_bench.XXXXXX";
    int fd = mkstemp(hook_path);
    if (fd < 0 || write(fd, kHook.data(), kHook.size()) != static_cast<ssize_t>(kHook.size())) {
      *why = "cannot write the hook file";
      return nullptr;
    }
    close(fd);
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) {
      *why = "pipe failed";
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_addclose(&actions, to[1]);
    posix_spawn_file_actions_addclose(&actions, from[0]);
    std::string js = KWIL_SOURCE_DIR "/bench/script/node_vm_hook.js";
    char* argv[] = {node.data(), js.data(), hook_path, nullptr};
    auto n = std::unique_ptr<NodeBaseline>(new NodeBaseline);
    int rc = posix_spawn(&n->pid_, node.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to[0]);
    close(from[1]);
    n->hook_path_ = hook_path;
    n->in_ = fdopen(to[1], "w");
    n->out_ = fdopen(from[0], "r");
    if (rc != 0 || n->in_ == nullptr || n->out_ == nullptr) {
      *why = "cannot start node";
      return nullptr;
    }
    if (!n->Run(200)) {  // warm up, and check that it works
      *why = "node_vm_hook.js did not answer";
      return nullptr;
    }
    return n;
  }

  ~NodeBaseline() {
    if (in_ != nullptr) fclose(in_);
    if (out_ != nullptr) fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (!hook_path_.empty()) unlink(hook_path_.c_str());
  }

  // Runs `calls` calls in node; the nanoseconds they took there, or nothing on failure.
  std::optional<double> Run(int calls) {
    std::fprintf(in_, "%d\n", calls);
    std::fflush(in_);
    long long ns = 0;
    unsigned used = 0;
    if (std::fscanf(out_, "%lld %u", &ns, &used) != 2 || used != 103) return std::nullopt;
    return static_cast<double>(ns);
  }

 private:
  NodeBaseline() = default;
  static std::string FindNode() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      for (const char* name : {"node", "nodejs"}) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
      }
    }
    return "";
  }

  pid_t pid_ = -1;
  std::string hook_path_;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

void BM_RunHookActionScript(benchmark::State& state) {
  Battle battle;
  for (auto _ : state) {
    if (!battle.Call()) state.SkipWithError("the hook did not run as expected");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunHookActionScript)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RunHookActionScript)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(2);

void BM_FreshGlobalFloor(benchmark::State& state) {
  for (auto _ : state) {
    if (!FloorCall()) state.SkipWithError("the floor call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreshGlobalFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_NodeVmFreshContext(benchmark::State& state) {
  std::string why;
  std::unique_ptr<NodeBaseline> node = NodeBaseline::Start(&why);
  if (!node) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    std::optional<double> ns = node->Run(1);
    if (!ns) {
      state.SkipWithError("node_vm_hook.js failed");
      break;
    }
    state.SetIterationTime(*ns / 1e9);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeVmFreshContext)->Unit(benchmark::kMicrosecond)->UseManualTime();

// Batches of our calls and of node's, alternated so that both see the same machine.
void BM_SideBySide(benchmark::State& state) {
  constexpr int kBatch = 32;
  std::string why;
  std::unique_ptr<NodeBaseline> node = NodeBaseline::Start(&why);
  if (!node) {
    state.SkipWithError(why.c_str());
    return;
  }
  Battle battle;
  double ours_ns = 0, node_ns = 0, floor_ns = 0;
  // Each of our batches and each floor batch comes right after one of node's, so that all
  // see the machine (and its caches) as node leaves it.
  auto batch = [&](bool (*call)(Battle&)) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!call(battle)) state.SkipWithError("a call did not run as expected");
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  };
  auto node_batch = [&] {
    std::optional<double> theirs = node->Run(kBatch);
    if (!theirs) state.SkipWithError("node_vm_hook.js failed");
    node_ns += theirs.value_or(0);
    return theirs.has_value();
  };
  for (auto _ : state) {
    double ours = batch([](Battle& b) { return b.Call(); });
    if (!node_batch()) break;
    floor_ns += batch([](Battle&) { return FloorCall(); });
    if (!node_batch()) break;
    ours_ns += ours;
    state.SetIterationTime(ours / 1e9);
  }
  node_ns /= 2;  // two of node's batches for each of ours
  double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ours_us"] = ours_ns / calls / 1e3;
  state.counters["node_us"] = node_ns / calls / 1e3;
  state.counters["node_over_ours"] = ours_ns > 0 ? node_ns / ours_ns : 0;
  state.counters["floor_us"] = floor_ns / calls / 1e3;
  state.counters["node_over_floor"] = floor_ns > 0 ? node_ns / floor_ns : 0;
}
BENCHMARK(BM_SideBySide)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
