// End-to-end tests of the check runner through a fixture executable with its own checks.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/subprocess.h"

namespace {

using testsupport::Run;
using testsupport::RunResult;

// Starts the fixture executable as a child process, once for each scenario and set of options, and
// checks what comes back: exit status, standard output and standard error. The scenario travels in
// the FIXTURE variable and runner options travel as arguments, so a test differs from its
// neighbours in those inputs and in the text it expects. Status 0 stands for a pass, 1 for failed
// checks and 2 for a run that ended early or did not start. Reports that carry durations go
// through Normalize or a regular expression before they are compared.
RunResult RunFixture(const std::string& scenario, std::vector<std::string> args = {},
                     std::map<std::string, std::optional<std::string>> env = {}) {
  env["FIXTURE"] = scenario;
  return Run({testsupport::TestBinPath("runner_fixture"), std::move(args), std::move(env)});
}

// Durations vary; compare them as a shape.
std::string Normalize(std::string s) {
  // Needs exactly two decimals: "(0.00s)" and "(12.34s)" both become "(T)", while "(1.5s)" stays
  // and makes the comparison fail.
  return std::regex_replace(s, std::regex(R"(\(\d+\.\d\ds\))"), "(T)");
}

TEST(Runner, QuietPassPrintsOnlyPass) {
  RunResult r = RunFixture("pass");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "PASS\n");
  EXPECT_EQ(r.err, "");
}

TEST(Runner, VerboseAndFramedReports) {
  RunResult r = RunFixture("pass", {"-test.v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Normalize(r.out),
            "=== RUN   TestA\n--- PASS: TestA (T)\n=== RUN   TestB\n--- PASS: TestB (T)\nPASS\n");
  r = RunFixture("pass", {"-test.v=test2json"});
  // Each line the runner writes in this mode starts with byte 0x16. The hex escape ends by itself
  // here because '=', '-' and 'P' are not hex digits.
  EXPECT_EQ(Normalize(r.out),
            "\x16=== RUN   TestA\n\x16--- PASS: TestA (T)\n\x16=== RUN   TestB\n\x16--- PASS: TestB (T)\n\x16PASS\n");
}

TEST(Runner, FailureEntryIndentsEveryLine) {
  RunResult r = RunFixture("fail");
  EXPECT_EQ(r.status, 1);
  // regex_match must cover the whole output, so a line about a passing TestB would fail it. The
  // first line of an entry is indented by four spaces and its continuation by eight.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("--- FAIL: TestA \\(0\\.\\d\\ds\\)\n"
                                                 "    runner_fixture\\.cpp:\\d+: first line\n"
                                                 "        second line\n"
                                                 "FAIL\n")))
      << r.out;
}

TEST(Runner, VerboseFailurePrintsEntriesBetweenRunAndFail) {
  RunResult r = RunFixture("fail", {"-test.v"});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = testsupport::Lines(Normalize(r.out));
  // Stops the test on a wrong count, since the indexes below would otherwise run past the end.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], "=== RUN   TestA");
  EXPECT_TRUE(lines[1].starts_with("    runner_fixture.cpp:")) << lines[1];
  EXPECT_EQ(lines[2], "        second line");
  EXPECT_EQ(lines[3], "--- FAIL: TestA (T)");
  EXPECT_EQ(lines[4], "=== RUN   TestB");
  EXPECT_EQ(lines[5], "--- PASS: TestB (T)");
  EXPECT_EQ(lines[6], "FAIL");
}

TEST(Runner, ErrorfLetsTheCheckGoOn) {
  RunResult r = RunFixture("error");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(": soft failure 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": still running\n"), std::string::npos) << r.out;
}

TEST(Runner, FullPathOption) {
  RunResult r = RunFixture("fail", {"-test.fullpath"});
  // Four spaces of indent followed directly by a slash show that the path is absolute, unlike the
  // bare file name in the default report.
  EXPECT_NE(r.out.find("    /"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tests/check/runner_fixture.cpp:"), std::string::npos) << r.out;
}

TEST(Runner, FatalErrorInsideCheckEndsTheProcess) {
  for (const char* scenario : {"fatal", "throw"}) {
    RunResult r = RunFixture(scenario);
    EXPECT_EQ(r.status, 2) << scenario;
    EXPECT_TRUE(r.out.starts_with("--- FAIL: TestA (")) << r.out;
    EXPECT_EQ(r.out.find("TestB"), std::string::npos) << "no later check runs";
    // The leading newline keeps this to a line that is exactly FAIL; the "--- FAIL: TestA" entry
    // does not match.
    EXPECT_EQ(r.out.find("\nFAIL\n"), std::string::npos) << "no closing line";
  }
  RunResult r = RunFixture("fatal");
  EXPECT_NE(r.out.find(": before the fatal error\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "fatal inside check: uuid source failed\n");
  EXPECT_EQ(RunFixture("throw").err, "panic: unexpected exception\n");
}

TEST(Runner, FailingStartupRunsNoCheck) {
  RunResult r = RunFixture("pass", {}, {{"FIXTURE_STARTUP", "fail"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "start-up step failed: no configuration\n");
}

TEST(Runner, NoChecksWarns) {
  RunResult r = RunFixture("none");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "PASS\n");
  EXPECT_EQ(r.err, "testing: warning: no tests to run\n");
}

}  // namespace
