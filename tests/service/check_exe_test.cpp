// End-to-end tests of the config-service-check executable.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/subprocess.h"

namespace {

// The whole result comes back, so a failing check can show both output streams. The arguments are
// taken by value and moved into the spec.
testsupport::RunResult RunCheck(std::vector<std::string> args = {}) {
  testsupport::RunSpec spec{testsupport::BinPath("config-service-check"), std::move(args)};
  spec.workdir = KWIL_SOURCE_DIR;  // finds the bundled configuration
  return testsupport::Run(spec);
}

TEST(CheckExecutable, PassesWithoutOptions) {
  testsupport::RunResult r = RunCheck();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // PASS has to be a complete last line: either a line break comes before it or it is the whole
  // output. Text such as "xPASS" at the end does not count.
  EXPECT_TRUE(r.out.ends_with("\nPASS\n") || r.out == "PASS\n") << r.out;
  EXPECT_EQ(r.out.find("--- FAIL"), std::string::npos);
}

TEST(CheckExecutable, VerboseListsBothChecksInOrder) {
  testsupport::RunResult r = RunCheck({"-test.v"});
  EXPECT_EQ(r.status, 0);
  // The pieces join into one pattern with nothing allowed between the lines, so it fixes the order
  // too; only the times vary.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("=== RUN   TestGenerate16CharSecure\n"
                                                  "--- PASS: TestGenerate16CharSecure \\(\\d+\\.\\d\\ds\\)\n"
                                                  "=== RUN   TestBuildUniqueCodesSkipsDuplicatesAndExisting\n"
                                                  "--- PASS: TestBuildUniqueCodesSkipsDuplicatesAndExisting "
                                                  "\\(\\d+\\.\\d\\ds\\)\nPASS\n$")))
      << r.out;
}

}  // namespace
