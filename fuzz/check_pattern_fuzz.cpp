// The check runner's name patterns over hostile text: the input's first line is a pattern, the
// other lines check names. The pattern is split (check::SplitPattern) and compiled as a run
// pattern and as a list pattern, and the names matched against both.
//
// Properties: the alternatives and levels join back ("|" between alternatives, "/" between
// levels) into the pattern; compiling gives a filter or the runner's error, never a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/check/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest;
  const std::string_view pattern = fuzz::FirstLine(fuzz::Text(data, size), &rest);

  const std::vector<std::vector<std::string>> split = check::SplitPattern(pattern);
  FUZZ_CHECK(!split.empty());
  std::string joined;
  for (size_t a = 0; a < split.size(); ++a) {
    FUZZ_CHECK(!split[a].empty());
    if (a > 0) joined += '|';
    for (size_t l = 0; l < split[a].size(); ++l) {
      if (l > 0) joined += '/';
      joined += split[a][l];
    }
  }
  FUZZ_CHECK(joined == pattern);

  auto run = check::NameFilter::CompileSplit(pattern, "-test.run");
  auto list = check::NameFilter::CompileList(pattern);
  if (!run.ok()) FUZZ_CHECK(run.error().Message().starts_with("testing: invalid regexp for element "));
  if (!list.ok()) FUZZ_CHECK(list.error().Message().starts_with("testing: invalid regexp in -test.list"));
  for (std::string_view name : fuzz::Lines(rest)) {
    if (run.ok()) (void)run->Matches(name);
    if (list.ok()) (void)list->Matches(name);
  }
  return 0;
}
