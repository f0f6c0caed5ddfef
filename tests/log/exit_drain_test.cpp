#include <gtest/gtest.h>

#include "tests/support/subprocess.h"

namespace {

TEST(LoggerExit, QueuedLinesAreWrittenOnEveryExit) {
  for (const char* mode : {"normal", "fatal"}) {
    auto r = testsupport::Run({testsupport::TestBinPath("log_exit_drain_child"), {mode}, {}});
    EXPECT_EQ(r.status, std::string(mode) == "fatal" ? 2 : 0);
    const auto lines = testsupport::Lines(r.out);
    ASSERT_EQ(lines.size(), 20000u) << mode;
    EXPECT_NE(lines.back().find(" line 19999"), std::string::npos) << lines.back();
  }
}

}  // namespace
