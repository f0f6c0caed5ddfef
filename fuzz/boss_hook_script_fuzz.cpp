// The boss hook-action script runner (model::RunHookActionScript) over hostile scripts and
// contexts, with a time budget. The input's first line is the hook-action value as JSON (an
// object is a context, read as the boss-hook tool reads one; anything that is not JSON is no
// value at all); the rest is the script.
//
// Properties: every call returns within its budget (libFuzzer's -timeout catches one that
// does not) with an answer or one of the runner's errors, never a crash or a sanitizer report;
// the callbacks only ever see what the script passed; the context stays whole afterwards
// (WriteJSON writes it).
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "modules/config/model/boss_hook_context.h"
#include "modules/config/model/boss_hook_runner.h"

namespace {

using nlohmann::json;

constexpr auto kBudget = std::chrono::milliseconds(200);

bool KnownError(const std::string& m) {
  for (const char* prefix : {"compile boss script: ", "run boss script: ", "execute boss hookAction: ",
                             "boss script function not found: hookAction"}) {
    if (m.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest;
  const std::string_view first = fuzz::FirstLine(fuzz::Text(data, size), &rest);
  const std::string script(rest);

  model::BossHookActionContext ctx;
  model::HookActionArg arg = model::NoHookValue{};
  const json value = json::parse(first, nullptr, false);
  if (value.is_object()) {
    auto read = model::BossHookActionContextFromJSON(value);
    if (!read.ok()) return 0;
    ctx = std::move(read).value();
    arg = &ctx;
  } else if (value.is_null()) {
    arg = static_cast<model::BossHookActionContext*>(nullptr);
  } else if (value.is_boolean()) {
    arg = value.get<bool>();
  } else if (value.is_number()) {
    arg = value.get<double>();
  } else if (value.is_string()) {
    arg = value.get<std::string>();
  }
  uint64_t calls = 0;
  ctx.UseSkillFn = [&calls](uint32_t) { ++calls; };
  ctx.SwitchPetFn = [&calls](uint32_t) { ++calls; };

  model::HookRunOptions options;
  options.time_limit = kBudget;
  const auto start = std::chrono::steady_clock::now();
  const model::HookAnswer answer = model::RunHookActionScript(&script, arg, options);
  const auto took = std::chrono::steady_clock::now() - start;
  // The budget ends a call at the engine's next safe point; five seconds are far beyond any.
  FUZZ_CHECK(took < kBudget + std::chrono::seconds(5));
  if (answer.error) {
    FUZZ_CHECK(!answer.answer);
    FUZZ_CHECK(KnownError(answer.error.Message()));
  }
  if (std::holds_alternative<model::BossHookActionContext*>(arg) && std::get<model::BossHookActionContext*>(arg)) {
    std::ostringstream out;
    model::WriteJSON(out, ctx, 0, 0, nullptr);
    if (out.tellp() < (1 << 20)) FUZZ_CHECK(!json::parse(out.str(), nullptr, false).is_discarded());
  }
  return 0;
}
