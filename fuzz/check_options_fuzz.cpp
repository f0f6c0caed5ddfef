// The check runner's option reader (check::ReadOptions) over hostile command lines: each line
// of the input is one argument. The run and skip patterns it accepts are compiled as the
// runner would.
//
// Properties: options are read or refused with one of the reader's errors, never a crash;
// reading the same arguments twice gives the same outcome.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/check/options.h"
#include "platform/check/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  for (std::string_view line : fuzz::Lines(fuzz::Text(data, size))) args.emplace_back(line);
  auto options = check::ReadOptions(args);
  auto again = check::ReadOptions(args);
  FUZZ_CHECK(options.ok() == again.ok());
  if (!options.ok()) {
    FUZZ_CHECK(options.error().Message() == again.error().Message());
    FUZZ_CHECK(!options.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(options->run == again->run && options->count == again->count && options->timeout == again->timeout);
  (void)check::NameFilter::CompileSplit(options->run, "-test.run");
  (void)check::NameFilter::CompileSplit(options->skip, "-test.skip");
  (void)check::NameFilter::CompileList(options->list);
  return 0;
}
