// boss-hook: runs a boss's hook-action script the way a battle does, and prints what
// happened as one JSON object. See --help.
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/config/model/boss_hook_runner.h"
#include "platform/base/duration.h"
#include "platform/base/format.h"
#include "platform/base/process.h"
#include "platform/cli/version.h"

namespace {

using nlohmann::json;

// The most calls of useSkill/switchPet one run lists; the rest are counted.
constexpr size_t kMaxListedCalls = 10000;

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
    {"--help", nullptr, "show this help"},
    {"--version", nullptr, cli::kVersionHelp},
};

constexpr const char* kUsage =
    "usage: boss-hook [--no-use-skill] [--no-switch-pet] [--time-limit DURATION] [--repeat N] SCRIPT [CONTEXT]";

void PrintHelp() {
  std::cout << kUsage << R"(

Runs the boss hook-action script in the file SCRIPT, as a battle would, and prints one
JSON object on standard output:

  {"answer": true|false, "error": "text" or null,
   "calls": [{"fn": "useSkill", "arg": 7}, ...],
   "context": {...},
   "warnings": [...]}

CONTEXT is a JSON file giving the hook-action value:
  an object      a BossHookActionContext filled from its members by their script names
                 (hookaction, round, is_first, our, opp, skills, our_attack, opp_attack,
                 action, skill_id, catch_time); missing members are zero, missing or null
                 our/opp/our_attack/opp_attack are absent. "context" in the output is this
                 record after the call.
  null           an absent context (the hook receives null; no functions are bound)
  true / false   a plain default answer
  a number/text  handed to the hook as such
Without CONTEXT the hook receives null and gets no functions.

useSkill and switchPet record every call that reaches the battle side in "calls" (the
first 10000; "warnings" counts the rest). "warnings" is present only when there is
something to say, such as a number of the context that JSON cannot represent (NaN or an
infinity, written as null).

Options:
)";
  for (const Flag& f : kFlags) {
    std::string name = f.value ? std::string(f.name) + " " + f.value : f.name;
    std::cout << base::Sprintf("  %-22s %s\n", name, f.help);
  }
  std::cout << R"(
Exit status: 0 when the (last) call ran without error, 1 when it gave an error (see
"error"), 2 for a usage error or a SCRIPT or CONTEXT file that cannot be read or is invalid.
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) BadInput(base::Sprintf("cannot read %s: %s", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) BadInput(base::Sprintf("cannot read %s", path));
  return text.str();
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

// One run's record of the calls that reached the battle side.
struct Calls {
  json listed = json::array();
  uint64_t unlisted = 0;
  void Add(const char* fn, uint32_t arg) {
    if (listed.size() < kMaxListedCalls) {
      listed.push_back(json::object({{"fn", fn}, {"arg", arg}}));
    } else {
      ++unlisted;
    }
  }
};

// The hook-action value a CONTEXT file gives (the record goes into `ctx`).
model::HookActionArg HookActionFrom(const json& value, const std::string& path, model::BossHookActionContext* ctx) {
  if (value.is_object()) {
    auto filled = model::BossHookActionContextFromJSON(value);
    if (!filled.ok()) BadInput(base::Sprintf("%s: %v", path, filled.error()));
    *ctx = std::move(filled).value();
    return ctx;
  }
  if (value.is_null()) return static_cast<model::BossHookActionContext*>(nullptr);
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  BadInput(base::Sprintf("%s: want an object, null, a flag, a number or a string, got an array", path));
}

std::string Quote(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// The output object, written as it goes: the context is serialised once, straight from the
// record, however large the script made it.
void Print(const model::HookAnswer& result, const Calls& calls, const model::BossHookActionContext* ctx) {
  std::vector<std::string> warnings;
  std::ostream& out = std::cout;
  out << "{\n  \"answer\": " << (result.answer ? "true" : "false") << ",\n  \"error\": "
      << (result.error ? Quote(result.error.Message()) : "null") << ",\n  \"calls\": ";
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

  const std::string script = ReadFile(positional[0]);
  json value;  // no CONTEXT: the hook receives null
  bool have_context_file = positional.size() == 2;
  if (have_context_file) {
    value = json::parse(ReadFile(positional[1]), nullptr, false);
    if (value.is_discarded()) BadInput(base::Sprintf("%s: not valid JSON", positional[1]));
  }
  model::HookRunOptions run_options;
  run_options.time_limit = options.time_limit;

  model::HookAnswer result;
  Calls calls;
  model::BossHookActionContext ctx;
  for (uint64_t run = 0; run < options.repeat; ++run) {
    // A fresh context, fresh callbacks and a fresh record of calls for every run.
    ctx = model::BossHookActionContext{};
    calls = Calls{};
    model::HookActionArg hook_action = model::NoHookValue{};
    if (have_context_file) hook_action = HookActionFrom(value, positional[1], &ctx);
    if (!options.no_use_skill) ctx.UseSkillFn = [&calls](uint32_t id) { calls.Add("useSkill", id); };
    if (!options.no_switch_pet) ctx.SwitchPetFn = [&calls](uint32_t ct) { calls.Add("switchPet", ct); };
    result = model::RunHookActionScript(&script, hook_action, run_options);
  }
  Print(result, calls, have_context_file && value.is_object() ? &ctx : nullptr);
  std::cout.flush();  // its own buffer, which ExitProcess does not know of
  base::ExitProcess(result.error ? 1 : 0);
}
