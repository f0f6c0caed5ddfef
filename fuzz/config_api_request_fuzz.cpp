// The configuration server's own reading of requests, beyond the HTTP layer's: the watch
// request (after, Accept, Last-Event-ID), the Authorization header against a token set, and a
// row id looked up in a snapshot.
//
// Input: five lines: an "after" value, an Accept value, a Last-Event-ID value, an
// Authorization value and a row id.
// Properties: nothing crashes or hangs; a watch request that reads is a stream or has a
// release to start after, never below 0; a count that reads is written back as the same
// digits (leading zeros aside); a token is let through only when it is the one token of the
// set, and with no role above its own; a row found has the id asked for.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "modules/config/api/access.h"
#include "modules/config/api/snapshot.h"
#include "modules/config/api/watch_query.h"

namespace {

constexpr const char* kToken = "cfg_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

const configapi::Access& TheAccess() {
  static const configapi::Access* access = [] {
    auto* a = new configapi::Access();
    a->Replace({{"only", "editor", configapi::HashToken(kToken)}});
    return a;
  }();
  return *access;
}

const configapi::Snapshot& TheSnapshot() {
  static const std::shared_ptr<const configapi::Snapshot> s = [] {
    auto built = configapi::Snapshot::Build(3, {{"t", "[\n{\"id\":1},\n{\"id\":7,\"x\":\"y\"},\n{\"id\":9223372036854775807}\n]\n", 3, false}});
    if (!built.ok()) std::abort();
    return *built;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lines = fuzz::Lines(fuzz::Text(data, size));
  lines.resize(5);
  const auto opt = [](std::string_view v) { return v.empty() ? std::optional<std::string_view>() : v; };

  auto w = configapi::ReadWatchRequest(opt(lines[0]), opt(lines[1]), opt(lines[2]));
  if (w.ok()) {
    FUZZ_CHECK(w->stream || w->after.has_value());
    FUZZ_CHECK(!w->after || *w->after >= 0);
  }
  if (auto n = configapi::ParseCount(lines[0])) {
    std::string_view digits = lines[0];
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    FUZZ_CHECK(std::to_string(*n) == digits);
  }

  using V = configapi::Access::Verdict;
  for (configapi::Role needed : {configapi::Role::kReader, configapi::Role::kEditor, configapi::Role::kAdmin}) {
    const auto d = TheAccess().Check(opt(lines[3]), needed);
    if (d.verdict == V::kAllowed || d.verdict == V::kForbidden) {
      FUZZ_CHECK(lines[3].find(kToken) != std::string_view::npos);
      FUZZ_CHECK((d.verdict == V::kAllowed) == (needed != configapi::Role::kAdmin));
    }
  }

  if (auto id = configapi::ParseCount(lines[4])) {
    const configapi::TableView* t = TheSnapshot().Find("t");
    if (auto row = TheSnapshot().Row(*t, *id)) FUZZ_CHECK(row->find(std::to_string(*id)) != std::string_view::npos);
  }
  return 0;
}
