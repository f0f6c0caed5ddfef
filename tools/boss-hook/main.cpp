// boss-hook: runs a boss's hook-action script once, the way a battle does, and prints what
// happened as one JSON object. See --help.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/config/model/boss_hook_runner.h"
#include "platform/base/format.h"
#include "platform/base/process.h"

namespace {

using nlohmann::json;

// The options, one table: name, help.
struct Flag {
  const char* name;
  const char* help;
  bool* value;
};

constexpr const char* kUsage = "usage: boss-hook [--no-use-skill] [--no-switch-pet] SCRIPT [CONTEXT]";

void PrintHelp(const std::vector<Flag>& flags) {
  std::cout << kUsage << R"(

Runs the boss hook-action script in the file SCRIPT once, as a battle would, and prints
one JSON object on standard output:

  {"answer": true|false, "error": "text" or null,
   "calls": [{"fn": "useSkill", "arg": 7}, ...],
   "context": {...}}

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

useSkill and switchPet record every call that reaches the battle side in "calls".

Options:
)";
  for (const Flag& f : flags) std::cout << base::Sprintf("  %-18s %s\n", f.name, f.help);
  std::cout << R"(
Exit status: 0 when the script ran without error, 1 when it gave an error (see "error"),
2 for a usage error or a SCRIPT or CONTEXT file that cannot be read or is invalid.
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

}  // namespace

int main(int argc, char** argv) {
  bool no_use_skill = false;
  bool no_switch_pet = false;
  const std::vector<Flag> flags = {
      {"--no-use-skill", "leave UseSkillFn absent: useSkill does nothing", &no_use_skill},
      {"--no-switch-pet", "leave SwitchPetFn absent: switchPet does nothing", &no_switch_pet},
      {"--help", "show this help", nullptr},
  };
  std::vector<std::string> positional;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      const Flag* match = nullptr;
      for (const Flag& f : flags) {
        if (arg == f.name) match = &f;
      }
      if (match == nullptr) Usage(base::Sprintf("unknown option %s", arg));
      if (match->value == nullptr) {
        PrintHelp(flags);
        base::ExitProcess(0);
      }
      *match->value = true;
      continue;
    }
    positional.push_back(arg);
  }
  if (positional.empty()) Usage("missing SCRIPT");
  if (positional.size() > 2) Usage(base::Sprintf("unexpected argument %s", positional[2]));

  const std::string script = ReadFile(positional[0]);
  json calls = json::array();
  model::BossHookActionContext ctx;
  bool have_ctx = false;
  model::HookActionArg hook_action = model::NoHookValue{};
  if (positional.size() == 2) {
    const std::string& path = positional[1];
    json value = json::parse(ReadFile(path), nullptr, false);
    if (value.is_discarded()) BadInput(base::Sprintf("%s: not valid JSON", path));
    if (value.is_object()) {
      auto filled = model::BossHookActionContextFromJSON(value);
      if (!filled.ok()) BadInput(base::Sprintf("%s: %v", path, filled.error()));
      ctx = std::move(filled).value();
      have_ctx = true;
      hook_action = &ctx;
    } else if (value.is_null()) {
      hook_action = static_cast<model::BossHookActionContext*>(nullptr);
    } else if (value.is_boolean()) {
      hook_action = value.get<bool>();
    } else if (value.is_number()) {
      hook_action = value.get<double>();
    } else if (value.is_string()) {
      hook_action = value.get<std::string>();
    } else {
      BadInput(base::Sprintf("%s: want an object, null, a flag, a number or a string, got an array", path));
    }
  }
  if (!no_use_skill) ctx.UseSkillFn = [&](uint32_t id) { calls.push_back({{"fn", "useSkill"}, {"arg", id}}); };
  if (!no_switch_pet) ctx.SwitchPetFn = [&](uint32_t ct) { calls.push_back({{"fn", "switchPet"}, {"arg", ct}}); };

  model::HookAnswer result = model::RunHookActionScript(&script, hook_action);
  // Members in the order a reader wants them: the answer first, the context last.
  nlohmann::ordered_json out = {
      {"answer", result.answer},
      {"error", result.error ? json(result.error.Message()) : json(nullptr)},
      {"calls", nlohmann::ordered_json::parse(calls.dump())},
  };
  if (have_ctx) out["context"] = nlohmann::ordered_json::parse(json(ctx).dump());
  std::cout << out.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  base::ExitProcess(result.error ? 1 : 0);
}
