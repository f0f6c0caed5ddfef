#include <gtest/gtest.h>

#include "tests/support/subprocess.h"

namespace {

TEST(LoggerExit, QueuedLinesAreWrittenOnEveryExit) {
  struct Case {
    const char* mode;
    int status;
    size_t lines;
    const char* last;  // the last line ends with this
  };
  const Case cases[] = {
      {"normal", 0, 20000, " line 19999"},
      {"fatal", 2, 20000, " line 19999"},
      // The fatal report comes after every queued line, so it is the last thing a reader sees.
      {"fatal-merged", 2, 20001, "boom"},
      // No thread for the worker: the lines are written as they are logged, and the exit
      // does not wait for a worker that never ran.
      {"nothread", 0, 20000, " line 19999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testsupport::RunSpec spec{testsupport::TestBinPath("log_exit_drain_child"), {c.mode}};
    spec.timeout = std::chrono::seconds(30);
    auto r = testsupport::Run(spec);
    EXPECT_EQ(r.status, c.status);
    const auto lines = testsupport::Lines(r.out);
    ASSERT_EQ(lines.size(), c.lines);
    EXPECT_TRUE(lines.back().ends_with(c.last)) << lines.back();
    if (std::string(c.mode) == "fatal") {
      EXPECT_EQ(r.err, "boom\n");
    }
  }
}

}  // namespace
