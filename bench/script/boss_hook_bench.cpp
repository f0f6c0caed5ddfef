// One hook call as a battle makes it (fresh global, the compiled script instantiated, the
// hook found and called with a live view of the context, a time budget of one second), beside
// the engine's floor and the same hook run in a fresh Node `vm` context per call
// (node_vm_hook.js), measured in the same run.
//
// BM_SideBySide alternates batches of kBatch calls of ours, of the floor (BM_FreshGlobalFloor:
// what any call with a fresh global costs before the hook does anything) and of node's. Each
// of our batches and each floor batch ends with the collection of its dead realms, inside its
// time, so both carry the same share of collecting. It reports
//   ours_us, floor_us, node_us   per-call throughput (collection included)
//   ours_over_floor              how far our call is from the floor (the target is 1.15), and
//   ours_over_floor_cpu          the same in the thread's CPU time, which a loaded machine
//                                disturbs less
//   node_over_ours               how many times faster our call is than node's
//   latency_us                   the time a call spends inside the runner after an idle step
//                                (script::Idle, not timed) prepared its global and ran the
//                                due collection (the target is 20)
//   idle_us                      what each of those idle steps took
// The Node benchmarks are skipped when no `node` is on PATH.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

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

// The battle side of one call: a fresh context each time, as a battle would fill it, and the
// time budget a server would give.
struct Battle {
  uint32_t used = 0;
  bool Call() {
    model::BossHookActionContext ctx;
    ctx.Our = std::make_shared<model::BossHookPetContext>(model::BossHookPetContext{1, 2, 80, 100});
    ctx.Skills = {{101, 5, true}, {102, 0, false}, {103, 3, true}, {104, 1, false}};
    ctx.UseSkillFn = [this](uint32_t id) { used = id; };
    model::HookAnswer a = model::RunHookActionScript(&kHook, &ctx, model::HookRunOptions{std::chrono::seconds(1)});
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

// A call made after an idle step: only the call is timed.
void BM_RunAfterIdle(benchmark::State& state) {
  Battle battle;
  for (auto _ : state) {
    state.PauseTiming();
    model::HookRunnerIdle();
    state.ResumeTiming();
    if (!battle.Call()) state.SkipWithError("the hook did not run as expected");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunAfterIdle)->Unit(benchmark::kMicrosecond)->UseRealTime();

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

using Clock = std::chrono::steady_clock;

double Nanos(Clock::time_point since) { return std::chrono::duration<double, std::nano>(Clock::now() - since).count(); }

// The calling thread's CPU time: on a loaded machine, what the work itself took.
double ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Batches of ours, the floor's and node's, alternated so that all see the same machine.
void BM_SideBySide(benchmark::State& state) {
  constexpr int kBatch = 32;
  std::string why;
  std::unique_ptr<NodeBaseline> node = NodeBaseline::Start(&why);
  if (!node) {
    state.SkipWithError(why.c_str());
    return;
  }
  Battle battle;
  double ours_ns = 0, floor_ns = 0, node_ns = 0, latency_ns = 0, idle_ns = 0, ours_cpu = 0, floor_cpu = 0;
  int node_batches = 0;
  bool failed = false;
  // A batch of calls and the collection of their dead realms, timed together.
  auto batch = [&](auto call, double* cpu) {
    Clock::time_point start = Clock::now();
    double cpu_start = ThreadCpuNanos();
    for (int i = 0; i < kBatch; ++i) failed |= !call();
    script::CollectDeadRealms();
    *cpu += ThreadCpuNanos() - cpu_start;
    return Nanos(start);
  };
  auto node_batch = [&] {
    std::optional<double> theirs = node->Run(kBatch);
    failed |= !theirs;
    node_ns += theirs.value_or(0);
    ++node_batches;
  };
  // Each of our batches, each floor batch and each latency batch comes right after one of
  // node's, so that all see the machine (and its caches) as node leaves it.
  for (auto _ : state) {
    node_batch();
    double ours = batch([&] { return battle.Call(); }, &ours_cpu);
    ours_ns += ours;
    node_batch();
    floor_ns += batch([] { return FloorCall(); }, &floor_cpu);
    node_batch();
    // Latency: each call after an idle step, the call alone timed.
    for (int i = 0; i < kBatch; ++i) {
      Clock::time_point idle = Clock::now();
      model::HookRunnerIdle();
      idle_ns += Nanos(idle);
      Clock::time_point call = Clock::now();
      failed |= !battle.Call();
      latency_ns += Nanos(call);
    }
    script::CollectDeadRealms();
    state.SetIterationTime(ours / 1e9);
    if (failed) {
      state.SkipWithError("a call did not run as expected");
      break;
    }
  }
  double calls = static_cast<double>(state.iterations()) * kBatch;
  double node_calls = static_cast<double>(node_batches) * kBatch;
  state.counters["ours_us"] = ours_ns / calls / 1e3;
  state.counters["floor_us"] = floor_ns / calls / 1e3;
  state.counters["node_us"] = node_calls > 0 ? node_ns / node_calls / 1e3 : 0;
  state.counters["ours_over_floor"] = floor_ns > 0 ? ours_ns / floor_ns : 0;
  state.counters["ours_over_floor_cpu"] = floor_cpu > 0 ? ours_cpu / floor_cpu : 0;
  state.counters["node_over_ours"] = ours_ns > 0 && calls > 0 ? (node_ns / node_calls) / (ours_ns / calls) : 0;
  state.counters["latency_us"] = latency_ns / calls / 1e3;
  state.counters["idle_us"] = idle_ns / calls / 1e3;
}
BENCHMARK(BM_SideBySide)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
