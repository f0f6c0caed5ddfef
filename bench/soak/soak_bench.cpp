// Soak of the boss hook runner: many calls on two threads, with a mix of scripts that end in
// every way a script can (an answer, a throw, a syntax error, an endless loop stopped by the
// time budget, unbounded recursion stopped as too much recursion, large allocations, one that
// allocates without end and is stopped as out of memory, promises that resolve, reject or
// never settle), each call with a fresh context as a battle would make it, through
// RunHookActionScript with a time budget.
//
// Reports calls per second and the resident size at the start, after every 10,000 calls (on
// standard error, as the run goes) and at the end; the memory must stay flat once both
// threads are warm. Every call's outcome is checked against its script's; a call that ends
// otherwise fails the run.
//
//   soak_bench [--calls=N] [--budget_ms=MS] [Google Benchmark flags]
//     --calls      calls in all, shared by the two threads (default 100000)
//     --budget_ms  each call's time budget (default 250: well above what the slowest kind
//                  that must finish takes on a loaded machine, unbounded recursion)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/flags.h"
#include "modules/config/model/boss_hook_runner.h"

namespace {

// One kind of script in the mix, and how its calls must end.
struct Kind {
  const char* name;
  int weight;  // calls of this kind in each cycle of 1,000 calls
  std::string script;
  const char* errorHas;  // nullptr: no error, and the answer is true
};

const std::vector<Kind> kKinds = {
    {"answers", 406, R"(
function hookAction(ctx) {
  var best = 0;
  for (var i = 0; i < ctx.skills.length; i++) {
    if (ctx.skills[i].can_use && ctx.skills[i].pp > 0) best = ctx.skills[i].skill_id;
  }
  if (best) useSkill(best);
  ctx.action = "skill";
  return best > 0;
})", nullptr},
    {"throws", 120, R"(
function hookAction(ctx) { throw new TypeError("no move for round " + ctx.round); })",
     "execute boss hookAction: TypeError: no move for round 3"},
    {"syntax error", 120, R"(
function hookAction(ctx) { return ctx.round + ; })", "compile boss script: boss_hook_action.js: Line 2:"},
    {"endless loop", 4, R"(
function hookAction(ctx) { var n = 0; for (;;) { n++; } })", "time budget exceeded"},
    {"unbounded recursion", 30, R"(
function dig(n) { return dig(n + 1) + 1; }
function hookAction(ctx) { return dig(0) > 0; })", "too much recursion"},
    {"large allocations", 30, R"(
function hookAction(ctx) {
  var rows = [];
  for (var i = 0; i < 32; i++) rows.push(new Array(16384).fill(i));
  var text = "boss".repeat(1 << 19);
  var numbers = new Float64Array(1 << 19);
  numbers[numbers.length - 1] = 1;
  return rows.length === 32 && text.length === (2 << 20) && numbers[(1 << 19) - 1] === 1;
})", nullptr},
    {"allocates without end", 10, R"(
function hookAction(ctx) {
  var keep = [];
  for (;;) keep.push(new ArrayBuffer(64 << 20));
})", "out of memory"},
    {"promises resolve", 150, R"(
async function hookAction(ctx) {
  var total = 0;
  for (var i = 0; i < 20; i++) total += await Promise.resolve(i);
  await new Promise(function (resolve) { resolve(); }).then(function () { ctx.action = "waited"; });
  return total === 190 && ctx.action === "waited";
})", nullptr},
    {"promise rejects", 80, R"(
async function hookAction(ctx) { await null; throw new RangeError("late in round " + ctx.round); })",
     "execute boss hookAction: RangeError: late in round 3"},
    {"promise never settles", 50, R"(
function hookAction(ctx) { return new Promise(function () {}); })", "the hook's promise never settles"},
};

// The kinds in a fixed shuffled order, each as often as its weight says.
const std::vector<size_t>& Schedule() {
  static const std::vector<size_t> schedule = [] {
    std::vector<size_t> out;
    for (size_t k = 0; k < kKinds.size(); ++k) out.insert(out.end(), static_cast<size_t>(kKinds[k].weight), k);
    std::shuffle(out.begin(), out.end(), std::mt19937(20250101));
    return out;
  }();
  return schedule;
}

int64_t g_calls = 100000;
int64_t g_budgetMs = 250;
constexpr int64_t kReportEvery = 10000;

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double MiB(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

struct Run {
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  std::vector<std::atomic<int64_t>> wrong = std::vector<std::atomic<int64_t>>(kKinds.size());
  std::vector<std::atomic<int64_t>> calls = std::vector<std::atomic<int64_t>>(kKinds.size());
  std::vector<std::atomic<int64_t>> nanos = std::vector<std::atomic<int64_t>>(kKinds.size());
  std::mutex mu;
  std::vector<std::string> firstWrong = std::vector<std::string>(kKinds.size());  // per kind
  size_t rssStart = 0;
  size_t rssWarm = 0;  // after the first report
  size_t rssMax = 0;
};
Run* g_run = nullptr;

// One call as a battle makes it; false when it ended otherwise than its script must.
bool Call(const Kind& kind, std::string* why) {
  model::BossHookActionContext ctx;
  ctx.Round = 3;
  ctx.Our = std::make_shared<model::BossHookPetContext>(model::BossHookPetContext{1, 2, 80, 100});
  ctx.Skills = {{101, 5, true}, {102, 0, false}, {103, 3, true}, {104, 1, false}};
  uint32_t used = 0;
  ctx.UseSkillFn = [&used](uint32_t id) { used = id; };
  model::HookRunOptions options;
  options.time_limit = std::chrono::milliseconds(g_budgetMs);
  const model::HookAnswer a = model::RunHookActionScript(&kind.script, &ctx, options);
  if (kind.errorHas == nullptr) {
    if (!a.error && a.answer) return true;
    *why = a.error ? a.error.Message() : "answer false";
    return false;
  }
  if (a.error && a.error.Message().find(kind.errorHas) != std::string::npos) return true;
  *why = a.error ? a.error.Message() : "no error";
  return false;
}

void Progress(Run& run, int64_t done) {
  const size_t rss = ResidentBytes();
  std::lock_guard lock(run.mu);
  run.rssMax = std::max(run.rssMax, rss);
  if (done == kReportEvery) run.rssWarm = rss;
  std::fprintf(stderr, "soak: %7lld calls, resident %.1f MiB\n", static_cast<long long>(done), MiB(rss));
}

void BM_Soak(benchmark::State& state) {
  if (state.thread_index() == 0) {
    delete g_run;
    g_run = new Run();
    g_run->rssStart = g_run->rssMax = ResidentBytes();
    std::fprintf(stderr, "soak: %7d calls, resident %.1f MiB\n", 0, MiB(g_run->rssStart));
  }
  const std::vector<size_t>& schedule = Schedule();
  int64_t mine = 0;
  for (auto _ : state) {
    Run& run = *g_run;
    const int64_t i = run.next.fetch_add(1, std::memory_order_relaxed);
    const size_t k = schedule[static_cast<size_t>(i) % schedule.size()];
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    const bool right = Call(kKinds[k], &why);
    run.nanos[k] += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    run.calls[k]++;
    if (!right) {
      if (run.wrong[k].fetch_add(1) == 0) {
        std::lock_guard lock(run.mu);
        run.firstWrong[k] = why;
      }
    }
    ++mine;
    const int64_t done = run.done.fetch_add(1, std::memory_order_relaxed) + 1;
    if (done % kReportEvery == 0) Progress(run, done);
  }
  state.SetItemsProcessed(mine);
  if (state.thread_index() != 0) return;

  Run& run = *g_run;
  const size_t rssEnd = ResidentBytes();
  std::fprintf(stderr, "soak: %7lld calls, resident %.1f MiB at the end\n", static_cast<long long>(run.done.load()),
               MiB(rssEnd));
  state.counters["rss_start_MiB"] = MiB(run.rssStart);
  state.counters["rss_after_10k_MiB"] = MiB(run.rssWarm);
  state.counters["rss_max_MiB"] = MiB(run.rssMax);
  state.counters["rss_end_MiB"] = MiB(rssEnd);
  for (size_t k = 0; k < kKinds.size(); ++k) {
    if (run.calls[k] == 0) continue;
    std::fprintf(stderr, "soak: %-22s %7lld calls, %9.3f ms each\n", kKinds[k].name,
                 static_cast<long long>(run.calls[k].load()), 1e-6 * static_cast<double>(run.nanos[k]) / run.calls[k]);
  }
  int64_t wrong = 0;
  for (size_t k = 0; k < kKinds.size(); ++k) {
    if (run.wrong[k] == 0) continue;
    std::fprintf(stderr, "soak: %lld calls of \"%s\" ended otherwise, the first with: %s\n",
                 static_cast<long long>(run.wrong[k].load()), kKinds[k].name, run.firstWrong[k].c_str());
    wrong += run.wrong[k];
  }
  state.counters["wrong_outcomes"] = static_cast<double>(wrong);
  if (wrong > 0) state.SkipWithError("calls ended otherwise than their scripts must (see above)");
}

}  // namespace

int main(int argc, char** argv) {
  if (!benchsupport::TakeIntFlags("soak_bench", &argc, argv, {{"--calls=", &g_calls, 1}, {"--budget_ms=", &g_budgetMs, 1}})) {
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RegisterBenchmark("BM_Soak", BM_Soak)
      ->Threads(2)
      ->Iterations((g_calls + 1) / 2)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
