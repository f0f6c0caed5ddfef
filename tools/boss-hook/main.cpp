// boss-hook: runs a boss's hook-action script the way a battle does, and prints what
// happened as one JSON object. See --help.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/config/model/boss_hook_runner.h"
#include "platform/base/duration.h"
#include "platform/base/format.h"
#include "platform/base/process.h"
#include "platform/cli/stop_signals.h"
#include "platform/cli/version.h"
#include "platform/script/engine.h"

namespace {

using nlohmann::json;

// The most calls of useSkill/switchPet, and the most logged lines, one run lists; the rest
// are counted.
constexpr size_t kMaxListed = 10000;

struct Options {
  bool no_use_skill = false;
  bool no_switch_pet = false;
  base::Duration time_limit = std::chrono::seconds(1);
  uint64_t repeat = 1;
};

// The options, one table: name, value placeholder (nullptr for a switch), help.
struct Flag {
  const char* name;
  const char* value;
  const char* help;
};
const Flag kFlags[] = {
    {"--no-use-skill", nullptr, "leave UseSkillFn absent: useSkill does nothing"},
    {"--no-switch-pet", nullptr, "leave SwitchPetFn absent: switchPet does nothing"},
    {"--time-limit", "DURATION", "stop a call that runs longer (300ms, 2s, 1m; 0: no limit); default 1s"},
    {"--repeat", "N", "run the call N times, each on a fresh context read from CONTEXT, and print the last; default 1"},
    {"--help", nullptr, "show this help (also -h)"},
    {"--version", nullptr, cli::kVersionHelp},
};

constexpr const char* kUsage =
    "usage: boss-hook [--no-use-skill] [--no-switch-pet] [--time-limit DURATION] [--repeat N] SCRIPT [CONTEXT]";

// Ctrl-C (or SIGTERM, SIGHUP): the first stops the call under way, which then reports what it
// did; the second ends the tool at once. Either way the status is 128 + the signal.
script::CallInterrupt g_interrupt;
std::atomic<int> g_stop_signal{0};

void PrintHelp() {
  std::cout << kUsage << R"(

Runs the boss hook-action script in the file SCRIPT, as a battle would, and prints one
JSON object on standard output:

  {"answer": true|false, "error": "text" or null,
   "stop": "budget" | "memory" | "error" | "interrupted" or null,
   "calls": [{"fn": "useSkill", "arg": 7}, ...],
   "log": ["a line the script logged", ...],
   "context": {...},
   "warnings": [...]}

"stop" says why the call failed: its time budget or memory ran out, the script failed by
itself (a syntax error, a thrown value, no hook), or Ctrl-C stopped it.

CONTEXT is a JSON file giving the hook-action value:
  an object      a BossHookActionContext filled from its members by their script names
                 (hookaction, round, is_first, our, opp, skills, our_attack, opp_attack,
                 action, skill_id, catch_time); missing members are zero, missing or null
                 our/opp/our_attack/opp_attack are absent. "context" in the output is this
                 record after the call. A member that names no field is ignored, with a
                 warning on standard error naming the closest field.
  null           an absent context (the hook receives null; no functions are bound)
  true / false   a plain default answer
  a number/text  handed to the hook as such
Without CONTEXT the hook receives an empty context (as from {}: every number zero, every
flag false, no pets, attacks or skills) with useSkill and switchPet bound.
SCRIPT or CONTEXT (not both) may be -, for standard input.

useSkill and switchPet record every call that reaches the battle side in "calls" (the
first 10000; "warnings" counts the rest). "log" holds what the script wrote with
console.log, a line per call (the first 10000), and is present only when it wrote
something. "warnings" is present only when there is something to say, such as a number of
the context that JSON cannot represent (NaN or an infinity, written as null).

Options:
)";
  for (const Flag& f : kFlags) {
    std::string name = f.value ? std::string(f.name) + " " + f.value : f.name;
    std::cout << base::Sprintf("  %-22s %s\n", name, f.help);
  }
  std::cout << R"(
Exit status: 0 when the (last) call ran without error, 1 when it gave an error (see
"error"), 2 for a usage error or a SCRIPT or CONTEXT file that cannot be read or is invalid,
130 when ended by Ctrl-C (128 + the signal for SIGTERM and SIGHUP). The first Ctrl-C stops
the call under way and prints what it did; a second ends the tool at once, printing nothing.
)";
}

[[noreturn]] void Usage(const std::string& message) {
  std::cerr << "boss-hook: " << message << "\n" << kUsage << "\n(see boss-hook --help)\n";
  base::ExitProcess(2);
}

[[noreturn]] void BadInput(const std::string& message) {
  std::cerr << "boss-hook: " << message << "\n";
  base::ExitProcess(2);
}

// An input larger than this is refused before it is read whole: no script or context of a
// battle comes near it, and an endless input (/dev/zero, a pipe that never ends) must not
// take the memory.
constexpr size_t kMaxInputBytes = size_t{64} << 20;

// The text of the file at `path`, or of standard input for "-".
std::string ReadFile(const std::string& path) {
  const std::string name = path == "-" ? "standard input" : path;
  const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) BadInput(base::Sprintf("cannot read %s: %s", name, std::strerror(errno)));
  std::string text;
  char block[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    // A folder fails here (EISDIR), rather than reading as an empty script.
    if (n < 0) BadInput(base::Sprintf("cannot read %s: %s", name, std::strerror(errno)));
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxInputBytes) {
      BadInput(base::Sprintf("cannot read %s: larger than %d MiB", name, kMaxInputBytes >> 20));
    }
    text.append(block, static_cast<size_t>(n));
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return text;
}

// What an input is called in messages.
std::string InputName(const std::string& path) { return path == "-" ? "standard input" : path; }

void OnStopSignal(int signal, int before) {
  static const char kMessage[] = "boss-hook: interrupted\n";
  ssize_t ignored = write(STDERR_FILENO, kMessage, before == 0 ? sizeof kMessage - 1 : 0);
  (void)ignored;
  if (before > 0) _exit(128 + signal);
  g_stop_signal = signal;
  g_interrupt.Request();
}

// Stores an option's value; false when it is not valid.
bool SetOption(Options& o, std::string_view name, const std::string& value, std::string* why) {
  if (name == "--time-limit") {
    base::Result<base::Duration> d = base::ParseDuration(value);
    if (!d.ok()) {
      *why = d.error().Message();
      return false;
    }
    if (*d < base::Duration::zero()) {
      *why = "a duration must not be negative";
      return false;
    }
    o.time_limit = *d;
    return true;
  }
  if (name == "--repeat") {
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.repeat);
    if (ec != std::errc() || end != value.data() + value.size() || o.repeat == 0) {
      *why = "want a whole number of at least 1";
      return false;
    }
    return true;
  }
  if (name == "--no-use-skill") o.no_use_skill = true;
  if (name == "--no-switch-pet") o.no_switch_pet = true;
  return true;
}

// One run's record of the calls that reached the battle side, and of what the script logged.
struct Calls {
  json listed = json::array();
  uint64_t unlisted = 0;
  std::vector<std::string> log;
  uint64_t unlisted_log = 0;
  void Add(const char* fn, uint32_t arg) {
    if (listed.size() < kMaxListed) {
      listed.push_back(json::object({{"fn", fn}, {"arg", arg}}));
    } else {
      ++unlisted;
    }
  }
  void Log(std::string_view line) {
    if (log.size() < kMaxListed) {
      log.emplace_back(line);
    } else {
      ++unlisted_log;
    }
  }
};

// The hook-action value a CONTEXT file gives (the record goes into `ctx`).
model::HookActionArg HookActionFrom(const json& value, const std::string& path, model::BossHookActionContext* ctx) {
  if (value.is_object()) {
    auto filled = model::BossHookActionContextFromJSON(value);
    if (!filled.ok()) BadInput(base::Sprintf("%s: %v", InputName(path), filled.error()));
    *ctx = std::move(filled).value();
    return ctx;
  }
  if (value.is_null()) return static_cast<model::BossHookActionContext*>(nullptr);
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  BadInput(base::Sprintf("%s: want an object, null, a flag, a number or a string, got an array", InputName(path)));
}

std::string Quote(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// The output object, written as it goes: the context is serialised once, straight from the
// record, however large the script made it.
void Print(const model::HookAnswer& result, const Calls& calls, const model::BossHookActionContext* ctx) {
  std::vector<std::string> warnings;
  std::ostream& out = std::cout;
  out << "{\n  \"answer\": " << (result.answer ? "true" : "false") << ",\n  \"error\": "
      << (result.error ? Quote(result.error.Message()) : "null") << ",\n  \"stop\": "
      << (result.stop == model::HookStop::kNone ? "null" : Quote(model::HookStopName(result.stop)))
      << ",\n  \"calls\": ";
  if (calls.listed.empty()) {
    out << "[]";
  } else {
    out << "[\n";
    for (size_t i = 0; i < calls.listed.size(); ++i) {
      out << "    {\"fn\": " << Quote(calls.listed[i]["fn"]) << ", \"arg\": " << calls.listed[i]["arg"].dump() << "}"
          << (i + 1 < calls.listed.size() ? ",\n" : "\n");
    }
    out << "  ]";
  }
  if (calls.unlisted > 0) warnings.push_back(base::Sprintf("calls: %d more calls not listed", calls.unlisted));
  if (!calls.log.empty()) {
    out << ",\n  \"log\": [\n";
    for (size_t i = 0; i < calls.log.size(); ++i) {
      out << "    " << Quote(calls.log[i]) << (i + 1 < calls.log.size() ? ",\n" : "\n");
    }
    out << "  ]";
  }
  if (calls.unlisted_log > 0) warnings.push_back(base::Sprintf("log: %d more lines not listed", calls.unlisted_log));
  if (ctx != nullptr) {
    out << ",\n  \"context\": ";
    std::vector<std::string> unrepresentable;
    model::WriteJSON(out, *ctx, 2, 1, &unrepresentable);
    for (const std::string& u : unrepresentable) {
      warnings.push_back("context." + u + " cannot be represented in JSON; written as null");
    }
  }
  if (!warnings.empty()) {
    out << ",\n  \"warnings\": [\n";
    for (size_t i = 0; i < warnings.size(); ++i) {
      out << "    " << Quote(warnings[i]) << (i + 1 < warnings.size() ? ",\n" : "\n");
    }
    out << "  ]";
  }
  out << "\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  cli::HandleVersionOption(argc, argv, "boss-hook");
  cli::CatchStopSignals(OnStopSignal);
  // The context can be large; C stdio's per-call locking would dominate writing it.
  std::ios::sync_with_stdio(false);
  Options options;
  std::vector<std::string> positional;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(0, arg.find('='));
    if (name == "-h") name = "--help";
    const Flag* match = nullptr;
    for (const Flag& f : kFlags) {
      if (name == f.name) match = &f;
    }
    if (match == nullptr) Usage(base::Sprintf("unknown option %s", name));
    if (name == "--help") {
      PrintHelp();
      std::cout.flush();
      base::ExitProcess(0);
    }
    std::string value;
    if (match->value != nullptr) {
      if (name.size() < arg.size()) {
        value = arg.substr(name.size() + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        Usage(base::Sprintf("option %s needs a value (%s)", name, match->value));
      }
    } else if (name.size() < arg.size()) {
      Usage(base::Sprintf("option %s takes no value", name));
    }
    std::string why;
    if (!SetOption(options, name, value, &why)) Usage(base::Sprintf("invalid value %q for %s: %s", value, name, why));
  }
  if (positional.empty()) Usage("missing SCRIPT");
  if (positional.size() > 2) Usage(base::Sprintf("unexpected argument %s", positional[2]));
  if (positional.size() == 2 && positional[0] == "-" && positional[1] == "-") {
    Usage("standard input can be read only once: give - for SCRIPT or for CONTEXT, not both");
  }

  const std::string script = ReadFile(positional[0]);
  json value = json::object();  // no CONTEXT: an empty context
  const std::string context_path = positional.size() == 2 ? positional[1] : "";
  if (!context_path.empty()) {
    value = json::parse(ReadFile(context_path), nullptr, false);
    if (value.is_discarded()) BadInput(base::Sprintf("%s: not valid JSON", InputName(context_path)));
    for (const std::string& w : model::UnknownContextKeys(value)) {
      std::cerr << "boss-hook: warning: " << InputName(context_path) << ": " << w << "\n";
    }
  }
  model::HookRunOptions run_options;
  run_options.time_limit = options.time_limit;
  run_options.interrupt = &g_interrupt;

  model::HookAnswer result;
  Calls calls;
  model::BossHookActionContext ctx;
  for (uint64_t run = 0; run < options.repeat && (run == 0 || g_stop_signal == 0); ++run) {
    // Between runs, as a server between the ticks of a battle.
    if (run > 0) model::HookRunnerIdle();
    // A fresh context, fresh callbacks and a fresh record of calls for every run.
    ctx = model::BossHookActionContext{};
    calls = Calls{};
    model::HookActionArg hook_action = HookActionFrom(value, context_path, &ctx);
    if (!options.no_use_skill) ctx.UseSkillFn = [&calls](uint32_t id) { calls.Add("useSkill", id); };
    if (!options.no_switch_pet) ctx.SwitchPetFn = [&calls](uint32_t ct) { calls.Add("switchPet", ct); };
    run_options.log = [&calls](std::string_view line) { calls.Log(line); };
    result = model::RunHookActionScript(&script, hook_action, run_options);
  }
  Print(result, calls, value.is_object() ? &ctx : nullptr);
  std::cout.flush();  // its own buffer, which ExitProcess does not know of
  if (g_stop_signal != 0) base::ExitProcess(128 + g_stop_signal);
  base::ExitProcess(result.error ? 1 : 0);
}
