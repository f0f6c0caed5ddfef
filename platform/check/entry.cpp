// The check executable's entry: start-up, then the options in their order of handling.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/base/cmdline.h"
#include "platform/base/process.h"
#include "platform/check/alarm.h"
#include "platform/check/cpu_limit.h"
#include "platform/check/options.h"
#include "platform/check/pattern.h"
#include "platform/check/runner.h"
#include "platform/check/shuffle.h"

namespace check {

namespace {

// An option error: the message and the usage text on standard error, status 2.
int UsageError(std::string_view program, std::string_view message) {
  const std::string text = std::string(message) + "\n" + UsageText(program);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 2;
}

// A selection error: the message alone on standard error, status 1.
int SelectionError(const base::Error& error) {
  std::fprintf(stderr, "%s\n", error.Message().c_str());
  return 1;
}

// The seed of -test.shuffle, or none for "off".
base::Result<std::optional<int64_t>> ShuffleSeed(std::string_view value) {
  if (value == "off") return std::optional<int64_t>();
  if (value == "on") {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::optional<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
  base::Result<int64_t> seed = ParseInt(value);
  if (!seed.ok()) {
    return base::Errorf("testing: -shuffle should be \"off\", \"on\", or a valid integer: %v", seed.error());
  }
  return std::optional<int64_t>(*seed);
}

}  // namespace

int RunWithOptions(std::string_view program, const std::vector<std::string>& args,
                   const std::vector<CheckEntry>& checks) {
  // Reading and validation.
  base::Result<Options> read = ReadOptions(args);
  if (!read.ok()) {
    if (read.error().Is(HelpRequested())) {
      const std::string usage = UsageText(program);
      std::fwrite(usage.data(), 1, usage.size(), stderr);
      return 0;
    }
    return UsageError(program, read.error().Message());
  }
  const Options& options = *read;
  if (options.verbose == ReportMode::kFramed) {
    std::fflush(stdout);
    dup2(STDOUT_FILENO, STDERR_FILENO);  // the converter reads one stream
  }
  if (options.parallel < 1) return UsageError(program, "testing: -parallel can only be given a positive integer");
  if (!options.fuzz.empty() && options.fuzzCacheDir.empty()) {
    return UsageError(program, "testing: -test.fuzzcachedir must be set if -test.fuzz is set");
  }
  Report report(options.verbose);

  // List mode.
  if (!options.list.empty()) {
    base::Result<NameFilter> list = NameFilter::CompileList(options.list);
    if (!list.ok()) return SelectionError(list.error());
    for (const CheckEntry& entry : checks) {
      if (list->Matches(entry.name)) report.Text(entry.name + "\n");
    }
    return 0;
  }

  // Shuffling.
  std::vector<CheckEntry> order = checks;
  base::Result<std::optional<int64_t>> seed = ShuffleSeed(options.shuffle);
  if (!seed.ok()) return UsageError(program, seed.error().Message());
  if (seed->has_value()) {
    report.Text(base::Sprintf("-test.shuffle %d\n", **seed));
    order.clear();
    for (size_t i : ShuffledOrder(checks.size(), **seed)) order.push_back(checks[i]);
  }

  // Processor list; 0 stands for "the current limit".
  base::Result<std::vector<int>> cpus = ParseCpuList(options.cpu);
  if (!cpus.ok()) return SelectionError(cpus.error());
  if (cpus->empty()) cpus->push_back(0);

  // Time limit. The runner exists first so that the alarm can name the running checks; the
  // selection it applies is filled in below, before the first check.
  NameFilter runFilter;
  NameFilter skipFilter;
  RunSettings settings;
  settings.fullPath = options.fullPath;
  settings.shortMode = options.shortMode;
  settings.failFast = options.failFast;
  settings.count = options.count;
  settings.selected = [&runFilter, &skipFilter](std::string_view name) {
    return (runFilter.empty() || runFilter.Matches(name)) && !skipFilter.Matches(name);
  };
  Runner runner(report, std::move(settings));
  std::optional<Alarm> alarm;
  if (options.timeout > base::Duration::zero()) {
    alarm.emplace(options.timeout, [&runner] { return runner.Running(); });
    report.SetCutoff([&alarm] { return alarm->Expired(); });
  }

  // Selection and repetition.
  base::Result<NameFilter> run = NameFilter::CompileSplit(options.run, "-test.run");
  if (!run.ok()) return SelectionError(run.error());
  base::Result<NameFilter> skip = NameFilter::CompileSplit(options.skip, "-test.skip");
  if (!skip.ok()) return SelectionError(skip.error());
  runFilter = *run;
  skipFilter = *skip;
  for (int processors : *cpus) {
    std::optional<CpuLimit> limit;
    if (processors > 0) limit.emplace(processors);
    runner.RunPasses(order);
  }

  // The run is over: from here the time-out no longer applies, unless it has already come.
  if (alarm) alarm->Stop();
  if (!runner.ranAny() && options.bench.empty()) std::fputs("testing: warning: no tests to run\n", stderr);
  report.Final(!runner.anyFailed());
  return runner.anyFailed() ? 1 : 0;
}

void Main(int argc, char** argv, std::span<const StartupStep> startup, const std::vector<CheckEntry>& checks) {
  base::SetCommandLine(argc, argv);
  RunStartup(startup);
  base::ExitProcess(RunWithOptions(argc > 0 ? argv[0] : "check", base::CommandLineArgs(), checks));
}

}  // namespace check
