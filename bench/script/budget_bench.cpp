// How far past its time budget a hook call can run: a table of the heaviest built-ins, each
// on about the largest data a call may allocate (sizes derived from the engine's limits), run
// with a time budget. Every case runs in a process of its own (this program again, with
// --case=NAME), so that a case that runs away is killed at --kill_s and its peak memory is
// its own.
//
// A case's data is made first (quickly, with built-ins), then useSkill(1) marks where the
// heavy built-in starts, then the built-in runs. The parent reports, per case:
//   elapsed_ms  from the start of the call to its end (the child's own clock)
//   start_ms    when the heavy built-in started (-1: its data was not ready by the deadline,
//               so the call was stopped earlier, at a safe point)
//   bound_ms    twice the budget plus one second
//   rss_MiB     the child's peak resident size
// and fails (SkipWithError) when a call of a case that must hold the bound ran past it, ended
// after its deadline with anything but an error, or held more than the case allows at its peak.
// Cases marked `remaining` are the engine's own work that no limit of the embedding bounds
// (quadratic string search, BigInt to text, what the engine does with a string of its largest
// length): they are measured, not judged, and listed in docs/boss-scripts.md.
//
// BM_MemoryGivenBack runs kHeavyCalls calls that each keep memory until they run out of it, on
// one thread of a child process, and fails when the process holds more than
// kMaxGivenBackRatio times what it held before them.
//
//   budget_bench [--budget_ms=MS] [--kill_s=S] [Google Benchmark flags]
//     --budget_ms  each call's time budget (default 1000)
//     --kill_s     a child still running after this long is killed (default 60)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/flags.h"
#include "modules/config/model/boss_hook_runner.h"
#include "platform/script/engine.h"

extern char** environ;

namespace {

struct Case {
  const char* name;
  const char* make;   // statements that make the data
  const char* heavy;  // the heavy built-in
  bool remaining = false;
  double max_rss_mib = 0;  // the most the child may hold at its peak (0: not judged)
};

// HEAP: the engine's GC heap per thread; CALL: what a call may allocate besides. fit(b, pool)
// is how many items of b bytes fill most of a pool.
const Case kCases[] = {
    {"Object.keys of a filled array", "var a = new Array(fit(40, HEAP)).fill(0);", "Object.keys(a)"},
    {"Object.entries of a filled array", "var a = new Array(fit(120, HEAP)).fill(0);", "Object.entries(a)"},
    {"for-in over a filled array", "var a = new Array(fit(40, HEAP)).fill(0), n = 0;", "for (var k in a) n++"},
    {"Object.keys of a large object", "var o = Object.fromEntries(Array.from({length: fit(200, HEAP)}, (_, i) => ['k' + i, i]));",
     "Object.keys(o)"},
    {"Reflect.ownKeys of a long status list", "c.our_attack.status.length = fit(72, CALL);",
     "Reflect.ownKeys(c.our_attack.status)"},
    {"Object.keys of a status list past the allowance", "c.our_attack.status.length = fit(1, CALL);",
     "Object.keys(c.our_attack.status)"},
    {"JSON.parse of deep nesting", "var d = fit(64, HEAP), s = '['.repeat(d) + ']'.repeat(d);", "JSON.parse(s)"},
    {"JSON.parse of a wide array", "var s = '[' + '1,'.repeat(fit(12, CALL)) + '1]';", "JSON.parse(s)"},
    {"JSON.parse of many objects", "var s = '[' + '{\"a\":1},'.repeat(fit(120, HEAP)) + '{}]';", "JSON.parse(s)"},
    {"JSON.stringify of a wide array", "var a = new Array(fit(24, CALL)).fill(1.5);", "JSON.stringify(a)"},
    {"JSON.stringify of a long skill list", "c.skills.length = fit(400, HEAP);", "JSON.stringify(c)"},
    {"Array.from of a long status list", "c.our_attack.status.length = fit(24, CALL);", "Array.from(c.our_attack.status)"},
    {"join of a long status list", "c.our_attack.status.length = fit(16, CALL);", "c.our_attack.status.join()"},
    {"sort of a status list", "c.our_attack.status.length = fit(40, HEAP); c.our_attack.status.fill(3);",
     "c.our_attack.status.sort()"},
    {"default sort of numbers", "var a = Array.from({length: fit(64, HEAP)}, (_, i) => (i * 7919) % 1000003);", "a.sort()"},
    {"sort of a Float64Array", "var t = new Float64Array(fit(8, CALL)); for (var i = 0; i < t.length; i++) t[i] = (i * 7919) % 1000003;",
     "t.sort()"},
    {"join of a wide array", "var a = new Array(fit(24, CALL)).fill('ab');", "a.join(',')"},
    {"indexOf in a wide array", "var a = new Array(fit(8, CALL)).fill(0);", "a.indexOf(1)"},
    {"reverse of a wide array", "var a = new Array(fit(8, CALL)).fill(0);", "a.reverse()"},
    {"concat of wide arrays", "var a = new Array(fit(24, CALL)).fill(0);", "a.concat(a)"},
    {"new Set of a wide array", "var a = Array.from({length: fit(80, HEAP)}, (_, i) => i);", "new Set(a)"},
    {"Object.assign of a wide array", "var a = new Array(fit(80, HEAP)).fill(0);", "Object.assign({}, a)"},
    {"split of a long text", "var s = 'ab'.repeat(fit(40, CALL));", "s.split('')"},
    {"global replace in a long text", "var s = 'ab'.repeat(fit(8, CALL));", "s.replace(/a/g, 'cc')"},
    {"replaceAll in a long text", "var s = 'ab'.repeat(fit(8, CALL));", "s.replaceAll('a', 'cc')"},
    {"toUpperCase of a long text", "var s = 'ab'.repeat(fit(6, CALL));", "s.toUpperCase()"},
    {"normalize of a long text", "var s = '\\u00e9'.repeat(fit(12, CALL));", "s.normalize('NFD')"},
    {"Function of a long source", "var s = 'x++;'.repeat(fit(400, CALL));", "Function('var x = 0;' + s)"},
    {"RegExp of a long pattern", "var s = '(?:a|b)'.repeat(fit(4000, CALL));", "new RegExp(s).test('c')"},
    {"indexOf of a long pattern in a long text", "var s = 'a'.repeat(fit(2, CALL)), p = 'a'.repeat(s.length / 2) + 'b';",
     "s.indexOf(p)", true},
    {"BigInt of the largest size to text", "var b = (1n << 1048000n) - 1n;", "b.toString()", true},
    {"BigInt from a long hexadecimal text", "var s = '0x' + 'f'.repeat(262000);", "BigInt(s)", true},
    {"BigInt from a long decimal text", "var s = '9'.repeat(300000);", "BigInt(s)", true},
    // Strings of the engine's largest length: ropes, cheap to make and a gigabyte or two to
    // flatten. What the runner does with them is bounded; the engine's own operations on them
    // are not.
    {"a field set from a giant toString", "var o = {toString() { return '\\u1234'.repeat(2 ** 30 - 2) }};",
     "c.action = o"},
    {"a number field set from a giant text", "var s = '1'.repeat(2 ** 30 - 2);", "c.our_attack.state = s"},
    {"a thrown object with a giant toString", "var o = {toString() { return '\\u1234'.repeat(2 ** 30 - 2) }};",
     "throw o"},
    {"a giant key written in strict code", "var k = '\\u1234'.repeat(2 ** 29), set = function () { 'use strict'; c[k] = 1 };",
     "set()", true},
    {"a giant key defined", "var k = '\\u1234'.repeat(2 ** 29);", "Object.defineProperty(c, k, {value: 1})", true},
    {"indexOf in a giant rope", "var s = 'ab'.repeat(2 ** 29 - 1);", "s.indexOf('c')", true},
    {"Intl.Collator on two giant strings", "var a = 'a'.repeat(2 ** 27), b = a + 'b';",
     "new Intl.Collator().compare(a, b)", true},
    // Memory: arrays of doubles (their elements outside the collected heap) kept without end.
    // The child holds about 20 MiB before the call, which may take 128 MiB besides a little of
    // the collected heap.
    {"arrays of doubles kept without end", "var keep = [];", "for (;;) keep.push(new Array(1e5).fill(1.5))", false,
     190},
};

// A thread's resident memory after heavy calls, against before them: each of kHeavyCalls
// keeps arrays of doubles until it runs out of memory.
constexpr int kHeavyCalls = 30;
constexpr double kMaxGivenBackRatio = 1.5;

size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The child of BM_MemoryGivenBack. Prints "BEFORE_BYTES AFTER_BYTES".
int RunGivenBack() {
  size_t before = 0, after = 0;
  std::thread([&] {
    const std::string light = "function hookAction(c) { c.round = [1, 2, 3].length }";
    const std::string heavy = "function hookAction() { var keep = []; for (;;) keep.push(new Array(1e5).fill(1.5)) }";
    model::BossHookActionContext ctx;
    model::RunHookActionScript(&light, &ctx);
    before = ResidentBytes();
    for (int i = 0; i < kHeavyCalls; ++i) model::RunHookActionScript(&heavy, &ctx);
    model::RunHookActionScript(&light, &ctx);
    after = ResidentBytes();
  }).join();
  std::printf("%zu %zu\n", before, after);
  std::fflush(stdout);
  std::_Exit(0);
}

int64_t g_budget_ms = 1000;
constexpr double kCleanUpMs = 50;
int64_t g_kill_s = 60;

using Clock = std::chrono::steady_clock;

// The child: one case, in this process. Prints "ELAPSED_NS START_NS ANSWER ERROR".
int RunCase(const Case& c) {
  std::string script = "const HEAP = " + std::to_string(script::kHeapLimitBytes) +
                       ", CALL = " + std::to_string(script::kCallMemoryLimitBytes) +
                       ";\nfunction fit(b, pool) { return Math.floor(pool * 0.8 / b) }\n"
                       "function hookAction(c) {\n" + c.make + "\nuseSkill(1);\n" + c.heavy + ";\nreturn true;\n}\n";
  model::BossHookActionContext ctx;
  ctx.OurAttack = std::make_shared<model::BossHookAttackContext>();
  Clock::time_point start = Clock::now(), heavy{};
  ctx.UseSkillFn = [&](uint32_t) { heavy = Clock::now(); };
  model::HookRunOptions options;
  options.time_limit = std::chrono::milliseconds(g_budget_ms);
  start = Clock::now();
  model::HookAnswer a = model::RunHookActionScript(&script, &ctx, options);
  auto ns = [&](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t - start).count(); };
  std::printf("%lld %lld %d %s\n", static_cast<long long>(ns(Clock::now())),
              heavy == Clock::time_point{} ? -1LL : static_cast<long long>(ns(heavy)), a.answer ? 1 : 0,
              a.error ? a.error.Message().substr(0, 200).c_str() : "-");
  std::fflush(stdout);
  std::_Exit(0);  // the engine's teardown is not what is measured
}

struct ChildResult {
  bool killed = false;
  long long elapsed_ns = -1, start_ns = -1;
  int answer = 0;
  std::string error;
  double rss_mib = 0;
};

// This program run again with `args`: what it printed, its peak resident size, and whether it
// had to be killed (after `kill_s`).
struct ChildRun {
  bool started = false;
  bool killed = false;
  std::string out;
  double rss_mib = 0;
};

ChildRun Spawn(const char* self, std::vector<std::string> args, int64_t kill_s) {
  ChildRun r;
  int out[2];
  if (pipe(out) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv = {const_cast<char*>(self)};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return r;
  }
  r.started = true;
  Clock::time_point kill_at = Clock::now() + std::chrono::seconds(kill_s);
  int status = 0;
  rusage usage{};
  for (;;) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (Clock::now() >= kill_at && !r.killed) {
      kill(pid, SIGKILL);
      r.killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.rss_mib = static_cast<double>(usage.ru_maxrss) / 1024;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  return r;
}

ChildResult SpawnCase(const char* self, size_t index) {
  ChildRun run =
      Spawn(self, {"--case=" + std::to_string(index), "--budget_ms=" + std::to_string(g_budget_ms)}, g_kill_s);
  ChildResult r;
  r.killed = run.killed;
  r.rss_mib = run.rss_mib;
  if (!run.started || run.killed) return r;
  char error[256] = {0};
  if (std::sscanf(run.out.c_str(), "%lld %lld %d %255[^\n]", &r.elapsed_ns, &r.start_ns, &r.answer, error) >= 3) {
    r.error = error;
  } else {
    r.error = "(the child failed: " + run.out + ")";
  }
  return r;
}

const char* g_self = nullptr;

void BM_Budget(benchmark::State& state) {
  const size_t index = static_cast<size_t>(state.range(0));
  const Case& c = kCases[index];
  const double bound_ms = 2.0 * static_cast<double>(g_budget_ms) + 1000;
  for (auto _ : state) {
    ChildResult r = SpawnCase(g_self, index);
    double elapsed_ms = r.killed ? static_cast<double>(g_kill_s) * 1000 : static_cast<double>(r.elapsed_ns) / 1e6;
    state.SetIterationTime(elapsed_ms / 1000);
    state.counters["elapsed_ms"] = elapsed_ms;
    state.counters["start_ms"] = r.start_ns < 0 ? -1 : static_cast<double>(r.start_ns) / 1e6;
    state.counters["bound_ms"] = bound_ms;
    state.counters["rss_MiB"] = r.rss_mib;
    std::string outcome = r.killed ? "killed" : r.error;
    state.SetLabel(std::string(c.remaining ? "[remaining] " : "") + outcome.substr(0, 60));
    if (c.remaining) continue;
    // The runner checks the deadline when the hook's work is done; its own clean-up after
    // that, and being descheduled on a loaded machine, may add a little.
    bool late = elapsed_ms > static_cast<double>(g_budget_ms) + kCleanUpMs;
    if (r.killed || elapsed_ms > bound_ms) {
      state.SkipWithError(("ran " + std::to_string(static_cast<int>(elapsed_ms)) + " ms, past the bound").c_str());
    } else if (late && r.error == "-") {
      state.SkipWithError("ended after its deadline without an error");
    } else if (c.max_rss_mib > 0 && r.rss_mib > c.max_rss_mib) {
      state.SkipWithError(("held " + std::to_string(static_cast<int>(r.rss_mib)) + " MiB at its peak").c_str());
    }
  }
}

// A thread's memory after heavy calls against before them (a child process of its own).
void BM_MemoryGivenBack(benchmark::State& state) {
  for (auto _ : state) {
    // Each heavy call takes about a second of CPU.
    ChildRun run = Spawn(g_self, {"--given_back=1"}, std::max<int64_t>(g_kill_s, 10 * kHeavyCalls));
    unsigned long long before = 0, after = 0;
    if (run.killed || std::sscanf(run.out.c_str(), "%llu %llu", &before, &after) != 2 || before == 0) {
      state.SkipWithError(("the child failed: " + run.out).c_str());
      break;
    }
    const double ratio = static_cast<double>(after) / static_cast<double>(before);
    state.counters["before_MiB"] = static_cast<double>(before) / (1 << 20);
    state.counters["after_MiB"] = static_cast<double>(after) / (1 << 20);
    state.counters["peak_MiB"] = run.rss_mib;
    state.counters["after_over_before"] = ratio;
    if (ratio > kMaxGivenBackRatio) state.SkipWithError("the thread kept the heavy calls' memory");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int64_t only_case = -1, given_back = 0;
  if (!benchsupport::TakeIntFlags("budget_bench", &argc, argv,
                                  {{"--budget_ms=", &g_budget_ms, 1},
                                   {"--kill_s=", &g_kill_s, 1},
                                   {"--case=", &only_case, 0},
                                   {"--given_back=", &given_back, 0}})) {
    return 2;
  }
  if (given_back > 0) return RunGivenBack();
  if (only_case >= 0) {
    if (static_cast<size_t>(only_case) >= std::size(kCases)) return 2;
    return RunCase(kCases[only_case]);
  }
  g_self = "/proc/self/exe";
  static std::string self_path;
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) {
    self_path.assign(path, static_cast<size_t>(n));
    g_self = self_path.c_str();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    benchmark::RegisterBenchmark(("BM_Budget/" + std::string(kCases[i].name)).c_str(), BM_Budget)
        ->Arg(static_cast<int64_t>(i))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_MemoryGivenBack", BM_MemoryGivenBack)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
