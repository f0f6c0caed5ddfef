// End-to-end tests of the runner's options through the fixture executable.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <regex>

#include "tests/support/subprocess.h"

namespace {

using testsupport::Run;
using testsupport::RunResult;

// Starts a new process for each call, so no option or processor limit carries over from one case
// to the next. The scenario travels in FIXTURE, apart from the arguments under test.
RunResult RunFixture(const std::string& scenario, std::vector<std::string> args = {}) {
  return Run({testsupport::TestBinPath("runner_fixture"), std::move(args), {{"FIXTURE", scenario}}});
}

// Durations and source lines vary; compare them as a shape.
std::string Normalize(const std::string& s) {
  // Two decimals are required: "(0.00s)" becomes "(T)", while a duration printed in another form
  // stays and makes the comparison fail.
  std::string out = std::regex_replace(s, std::regex(R"(\(\d+\.\d\ds\))"), "(T)");
  return std::regex_replace(out, std::regex(R"(runner_fixture\.cpp:\d+:)"), "runner_fixture.cpp:L:");
}

constexpr const char* kUsage = "Usage of runner_fixture:\n";

// Each case: scenario and arguments; the exit status; standard output (normalized) exactly;
// standard error's first line exactly, and whether the usage text follows it.
struct Case {
  // Used only as the trace label when a case fails.
  std::string name;
  std::string scenario;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string errLine;  // "" : standard error is empty
  bool usage = false;
};

// Compares the exit status and standard output in full first, then standard error in one of three
// forms: empty, one line alone, or one line followed by the usage text.
void Expect(const Case& c) {
  SCOPED_TRACE(c.name);
  const RunResult r = RunFixture(c.scenario, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(Normalize(r.out), c.out);
  // Silence is part of the expectation: a case without an error line fails if anything reaches
  // standard error.
  if (c.errLine.empty()) {
    EXPECT_EQ(r.err, "");
    return;
  }
  const std::string first = c.errLine + "\n";
  EXPECT_TRUE(r.err.starts_with(first)) << r.err;
  if (c.usage) {
    // Looks directly behind the error line, so nothing may stand between it and the usage heading.
    EXPECT_EQ(r.err.substr(first.size(), std::string(kUsage).size()), kUsage) << r.err;
    // One known option is enough to show that the list follows the heading; the full list is
    // checked in process.
    EXPECT_NE(r.err.find("\n  -test.run string "), std::string::npos) << r.err;
  } else {
    // Equality, not a prefix: neither usage text nor a second message may follow.
    EXPECT_EQ(r.err, first);
  }
}

// Two stages lead to the same exit status: errors in reading the arguments, and values that read
// well but are refused afterwards, such as a parallel count of 0 or a fuzz pattern without a cache
// directory. Standard output stays empty in both.
TEST(RunnerOptions, OptionErrorsPrintUsageAndExit2) {
  const Case cases[] = {
      {"undefined", "pass", {"-test.nope"}, 2, "", "flag provided but not defined: -test.nope", true},
      {"undefined double dash", "pass", {"--bogus=1"}, 2, "", "flag provided but not defined: -bogus", true},
      {"needs argument", "pass", {"-test.count"}, 2, "", "flag needs an argument: -test.count", true},
      {"bad syntax dashes", "pass", {"---x"}, 2, "", "bad flag syntax: ---x", true},
      {"bad syntax equals", "pass", {"-=x"}, 2, "", "bad flag syntax: -=x", true},
      {"bad uint", "pass", {"-test.count=abc"}, 2, "", "invalid value \"abc\" for flag -test.count: parse error", true},
      {"uint out of range", "pass", {"-test.count", "99999999999999999999"}, 2, "",
       "invalid value \"99999999999999999999\" for flag -test.count: value out of range", true},
      {"bad duration", "pass", {"-test.timeout=soon"}, 2, "",
       "invalid value \"soon\" for flag -test.timeout: time: invalid duration \"soon\"", true},
      {"bad boolean", "pass", {"-test.failfast=maybe"}, 2, "",
       "invalid boolean value \"maybe\" for -test.failfast: parse error", true},
      {"bad verbose", "pass", {"-test.v=loud"}, 2, "",
       "invalid value \"loud\" for flag -test.v: invalid flag -test.v=loud", true},
      {"parallel zero", "pass", {"-test.parallel", "0"}, 2, "",
       "testing: -parallel can only be given a positive integer", true},
      {"fuzz without cache", "pass", {"-test.fuzz=FuzzX"}, 2, "",
       "testing: -test.fuzzcachedir must be set if -test.fuzz is set", true},
      {"bad shuffle", "pass", {"-test.shuffle=sometimes"}, 2, "",
       "testing: -shuffle should be \"off\", \"on\", or a valid integer: parse error", true},
  };
  for (const Case& c : cases) Expect(c);
}

// The usage text is the first thing on standard error, with no error line before it, which is why
// this test does not go through Expect.
TEST(RunnerOptions, HelpPrintsUsageAndExits0) {
  for (const char* h : {"-h", "--help"}) {
    const RunResult r = RunFixture("pass", {h});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.out, "") << h;
    EXPECT_TRUE(r.err.starts_with(kUsage)) << r.err;
    EXPECT_NE(r.err.find("\n  -test.count uint "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(default 1)"), std::string::npos) << r.err;
  }
}

// These values are accepted as strings by the option reader and fail only when the runner compiles
// or parses them, hence the other status and no usage text.
TEST(RunnerOptions, PatternAndProcessorListErrorsExit1WithoutUsage) {
  // Processor entries are trimmed before they are judged: in " 2, two " the 2 passes and the
  // message quotes "two" without its spaces. Zero and negative counts are refused like words.
  const Case cases[] = {
      {"run", "pass", {"-test.run=Test(A"}, 1, "",
       "testing: invalid regexp for element 0 of -test.run (\"Test(A\"): missing ): Test(A"},
      {"skip second level", "pass", {"-test.skip=A/[b"}, 1, "",
       "testing: invalid regexp for element 1 of -test.skip (\"[b\"): missing ]: [b"},
      {"list", "pass", {"-test.list=("}, 1, "", "testing: invalid regexp in -test.list (\"(\"): missing ): ("},
      {"cpu zero", "pass", {"-test.cpu=1,0"}, 1, "", "testing: invalid value \"0\" for -test.cpu"},
      {"cpu word", "pass", {"-test.cpu", " 2, two "}, 1, "", "testing: invalid value \"two\" for -test.cpu"},
      {"cpu negative", "pass", {"-test.cpu=-1"}, 1, "", "testing: invalid value \"-1\" for -test.cpu"},
  };
  for (const Case& c : cases) Expect(c);
}

// Most cases carry two faults, and the one reported shows which step came first. Together they fix
// the order: read, validate, list, shuffle, processor list, then the run and skip patterns. Moving
// a step changes both the message and, in several cases, the exit status.
TEST(RunnerOptions, StepsRunInOrder) {
  // Listing with "." succeeds and ends the run with 0, so the broken run pattern is never seen.
  // With seed 3 and processor count 0, the seed line is already on standard output when the list
  // is refused.
  const Case cases[] = {
      // Listing comes before the run pattern is compiled.
      {"list before run pattern", "pass", {"-test.list=.", "-test.run=("}, 0, "TestA\nTestB\n", ""},
      // Reading errors before validation, validation before listing.
      {"read before validate", "pass", {"-test.parallel=0", "-test.v=x"}, 2, "",
       "invalid value \"x\" for flag -test.v: invalid flag -test.v=x", true},
      {"validate before list", "pass", {"-test.list=(", "-test.parallel=0"}, 2, "",
       "testing: -parallel can only be given a positive integer", true},
      {"list before shuffle", "pass", {"-test.shuffle=x", "-test.list=("}, 1, "",
       "testing: invalid regexp in -test.list (\"(\"): missing ): ("},
      {"shuffle before cpu", "pass", {"-test.cpu=0", "-test.shuffle=x"}, 2, "",
       "testing: -shuffle should be \"off\", \"on\", or a valid integer: parse error", true},
      {"seed printed before cpu error", "pass", {"-test.cpu=0", "-test.shuffle=3"}, 1, "-test.shuffle 3\n",
       "testing: invalid value \"0\" for -test.cpu"},
      {"cpu before run pattern", "pass", {"-test.run=(", "-test.cpu=0"}, 1, "",
       "testing: invalid value \"0\" for -test.cpu"},
      {"run pattern with alarm set", "sleep", {"-test.timeout=1m", "-test.skip=)"}, 1, "",
       "testing: invalid regexp for element 0 of -test.skip (\")\"): unexpected ): )"},
  };
  for (const Case& c : cases) Expect(c);
}

// Output is compared whole, so these cases also show that checks left out by a pattern leave no
// trace in the report.
TEST(RunnerOptions, SelectionAndRepetition) {
  const std::string runA = "=== RUN   TestA\n--- PASS: TestA (T)\n";
  const std::string runB = "=== RUN   TestB\n--- PASS: TestB (T)\n";
  // Without -test.v the messages follow the FAIL line. With it they come as they are logged,
  // between the RUN and the FAIL line, as the failfast cases below expect.
  const std::string failA =
      "--- FAIL: TestA (T)\n    runner_fixture.cpp:L: first line\n        second line\n";
  // A count repeats the whole list: 2 gives A, B, A, B and not A, A, B, B. In "failfast verbose"
  // the first failure therefore cuts off both TestB and the entire second pass. Among the inert
  // options, -test.fuzzcachedir has to accompany -test.fuzz, because validation refuses the
  // pattern alone.
  const Case cases[] = {
      {"list all", "pass", {"-test.list", "."}, 0, "TestA\nTestB\n", ""},
      {"list ignores skip", "pass", {"-test.skip=A", "-test.list=Test"}, 0, "TestA\nTestB\n", ""},
      {"list one", "pass", {"--test.list=B$"}, 0, "TestB\n", ""},
      {"list runs nothing", "fail", {"-test.list=A"}, 0, "TestA\n", ""},
      {"run matches nothing", "pass", {"-test.run=Nothing"}, 0, "PASS\n", "testing: warning: no tests to run"},
      {"bench pattern silences warning", "pass", {"-test.run=Nothing", "-test.bench=."}, 0, "PASS\n", ""},
      {"run one", "pass", {"-test.v", "-test.run=B"}, 0, runB + "PASS\n", ""},
      {"run alternatives, first level", "pass", {"-test.v", "-test.run=A/x|B/y"}, 0, runA + runB + "PASS\n", ""},
      {"skip", "pass", {"-test.v", "-test.skip=A"}, 0, runB + "PASS\n", ""},
      {"run and skip", "pass", {"-test.v", "-test.run=Test", "-test.skip=B"}, 0, runA + "PASS\n", ""},
      {"count 2", "pass", {"-test.v", "-test.count=2"}, 0, runA + runB + runA + runB + "PASS\n", ""},
      {"count 0", "pass", {"-test.count=0"}, 0, "PASS\n", "testing: warning: no tests to run"},
      {"count with nothing selected", "pass", {"-test.count=3", "-test.run=X"}, 0, "PASS\n",
       "testing: warning: no tests to run"},
      {"without failfast", "fail", {}, 1, failA + "FAIL\n", ""},
      {"failfast", "fail", {"-test.failfast"}, 1, failA + "FAIL\n", ""},
      {"failfast verbose", "fail", {"-test.failfast", "-test.v", "-test.count=2"}, 1,
       "=== RUN   TestA\n    runner_fixture.cpp:L: first line\n        second line\n--- FAIL: TestA (T)\nFAIL\n", ""},
      {"failfast off again", "fail", {"-test.failfast", "-test.failfast=false", "-test.v"}, 1,
       "=== RUN   TestA\n    runner_fixture.cpp:L: first line\n        second line\n--- FAIL: TestA (T)\n" + runB +
           "FAIL\n",
       ""},
      {"short", "short", {"-test.short", "-test.v"}, 0,
       "=== RUN   TestShort\n    runner_fixture.cpp:L: short true\n--- PASS: TestShort (T)\nPASS\n", ""},
      {"inert options", "pass",
       {"-test.benchtime=100x", "-test.benchmem", "-test.fuzz=F", "-test.fuzzcachedir=/tmp/x", "-test.fuzztime=1s",
        "-test.fuzzminimizetime=1m", "-test.fuzzworker=false", "-test.coverprofile=c.out", "-test.gocoverdir=/tmp",
        "-test.cpuprofile=cpu", "-test.memprofile=mem", "-test.memprofilerate=1", "-test.blockprofile=b",
        "-test.blockprofilerate=2", "-test.mutexprofile=m", "-test.mutexprofilefraction=3", "-test.trace=t",
        "-test.outputdir=/tmp", "-test.paniconexit0", "-test.testlogfile=l", "-test.parallel=4",
        "-test.timeout=0"},
       0, "PASS\n", ""},
  };
  for (const Case& c : cases) Expect(c);
}

// The undefined option behind the stopping point serves as a probe: if reading went on, the run
// would end with status 2.
TEST(RunnerOptions, ReadingStopsAtFirstNonOption) {
  const std::string verbose = "=== RUN   TestA\n--- PASS: TestA (T)\n=== RUN   TestB\n--- PASS: TestB (T)\nPASS\n";
  // In the last case "-test.v" becomes the run pattern. It matches no check and leaves the report
  // quiet, which explains both the warning and the bare PASS.
  const Case cases[] = {
      {"non-option", "pass", {"-test.v", "extra", "-test.nope"}, 0, verbose, ""},
      {"double dash", "pass", {"--", "-test.nope"}, 0, "PASS\n", ""},
      {"switch does not take the next argument", "pass", {"-test.v", "false", "-test.nope"}, 0, verbose, ""},
      {"value option takes a dash argument", "pass", {"-test.run", "-test.v"}, 0, "PASS\n",
       "testing: warning: no tests to run"},
  };
  for (const Case& c : cases) Expect(c);
}

// A trailing -test.v shows whether reading continued past the framework's options: verbose output
// means it was reached. After "--kwil.log.debug x" it is not, since "x" is the first non-option,
// and only PASS is printed.
TEST(RunnerOptions, FrameworkOptionsPassThrough) {
  const std::string verbose = "=== RUN   TestA\n--- PASS: TestA (T)\n=== RUN   TestB\n--- PASS: TestB (T)\nPASS\n";
  const Case cases[] = {
      {"all three", "pass",
       {"--kwil.config.file=conf/app.yaml", "--kwil.config.path", "/etc/app", "--kwil.log.debug", "-test.v"}, 0,
       verbose, ""},
      {"single dash and values", "pass", {"-kwil.log.debug=false", "-kwil.config.path=/x", "-test.v"}, 0, verbose, ""},
      {"switch does not take the next argument", "pass", {"--kwil.log.debug", "x", "-test.v"}, 0, "PASS\n", ""},
      {"only these names", "pass", {"--kwil.log.level=debug"}, 2, "",
       "flag provided but not defined: -kwil.log.level", true},
  };
  for (const Case& c : cases) Expect(c);
}

// In this mode the byte 0x16 stands before the runner's own status lines and not before logged
// text, so a reader of the stream can tell a real "--- FAIL" from one that a check printed.
TEST(RunnerOptions, Test2jsonFramesLinesAndMergesStandardError) {
  RunResult r = RunFixture("fail", {"-test.v=test2json", "-test.run=A"});
  EXPECT_EQ(r.status, 1);
  // The last literal is split on purpose. A hexadecimal escape takes in all hexadecimal digits
  // that follow, so "\x16FAIL" would be read as the escape \x16FA followed by "IL".
  EXPECT_EQ(Normalize(r.out),
            "\x16=== RUN   TestA\n    runner_fixture.cpp:L: first line\n        second line\n"
            "\x16--- FAIL: TestA (T)\n\x16" "FAIL\n");
  r = RunFixture("none", {"-test.v=test2json"});
  EXPECT_EQ(r.status, 0);
  // The warning goes to standard error in the other modes. Here it comes on standard output, ahead
  // of PASS and without the marker byte.
  EXPECT_EQ(r.out, "testing: warning: no tests to run\n\x16PASS\n");
  EXPECT_EQ(r.err, "");
}

// Gives the names in the order they started. It relies on the RUN lines, so the run must have been
// verbose; otherwise the result is empty.
std::vector<std::string> RunOrder(const std::string& out) {
  std::vector<std::string> names;
  for (const std::string& line : testsupport::Lines(out)) {
    // The prefix is 10 characters long, counting its three trailing spaces, so the rest of the
    // line is the name.
    if (line.starts_with("=== RUN   ")) names.push_back(line.substr(10));
  }
  return names;
}

TEST(RunnerOptions, ShuffleIsFixedBySeed) {
  const std::vector<std::string> registry = {"TestA", "TestB", "TestC", "TestD", "TestE", "TestF", "TestG", "TestH"};
  // Both runs use the same seed but differ in argument order and in how the value is attached,
  // which must not influence the shuffle.
  const RunResult first = RunFixture("many", {"-test.shuffle", "12345", "-test.v"});
  const RunResult second = RunFixture("many", {"-test.v", "--test.shuffle=12345"});
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(first.out.starts_with("-test.shuffle 12345\n=== RUN   ")) << first.out;
  EXPECT_EQ(RunOrder(first.out), RunOrder(second.out));
  std::vector<std::string> order = RunOrder(first.out);
  // With this seed the order has to differ from the registry's, or the equality of the two runs
  // would prove nothing.
  EXPECT_NE(order, registry);
  // The registry is in alphabetical order, so sorting the names restores it exactly if none was
  // lost or run twice.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, registry);
  // A second seed must give another order, which shows that the number itself is used and not just
  // the fact that shuffling is on.
  EXPECT_NE(RunOrder(RunFixture("many", {"-test.v", "-test.shuffle=54321"}).out), RunOrder(first.out));

  // With count, every pass runs in the same shuffled order.
  const RunResult twice = RunFixture("many", {"-test.shuffle=12345", "-test.v", "-test.count=2"});
  std::vector<std::string> doubled = RunOrder(first.out);
  // A separate copy, because a vector may not insert a range of its own elements into itself.
  const std::vector<std::string> once = doubled;
  doubled.insert(doubled.end(), once.begin(), once.end());
  EXPECT_EQ(RunOrder(twice.out), doubled);

  const RunResult on = RunFixture("many", {"-test.shuffle=on"});
  EXPECT_EQ(on.status, 0);
  // The seed is chosen by the run and may be negative, so only its form is checked. It is printed
  // even without -test.v, so that the order can be repeated.
  EXPECT_TRUE(std::regex_match(on.out, std::regex("-test\\.shuffle -?\\d+\nPASS\n"))) << on.out;
  const RunResult off = RunFixture("many", {"-test.shuffle=off", "-test.v"});
  EXPECT_EQ(RunOrder(off.out), registry);
}

// For each count the runner goes through the processor list, and for each entry through the
// selected checks.
TEST(RunnerOptions, CpuListRunsTheListOncePerCount) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The child process inherits this affinity mask, so the number counted here is also the most the
  // fixture can report.
  sched_getaffinity(0, sizeof set, &set);
  const int available = CPU_COUNT(&set);
  auto pass = [](int n) {
    return "=== RUN   TestProcessors\n    runner_fixture.cpp:L: processors " + std::to_string(n) +
           "\n--- PASS: TestProcessors (T)\n";
  };
  // In " 1, ,1000 ," the blank entries are skipped and 1000 is cut to the processors available,
  // giving two runs: 1 and then all. The second also proves that the limit of the first was lifted
  // again. A list of nothing but blanks still gives one run, without a limit. Two entries with a
  // count of 2 make four runs.
  const Case cases[] = {
      {"1,2", "cpus", {"-test.v", "-test.cpu=1,2"}, 0, pass(1) + pass(std::min(2, available)) + "PASS\n", ""},
      {"restored between counts", "cpus", {"-test.v", "-test.cpu", " 1, ,1000 ,"}, 0,
       pass(1) + pass(available) + "PASS\n", ""},
      {"empty list", "cpus", {"-test.v", "-test.cpu=,"}, 0, pass(available) + "PASS\n", ""},
      {"with a plus sign", "cpus", {"-test.v", "-test.cpu=+1"}, 0, pass(1) + "PASS\n", ""},
      {"with count", "cpus", {"-test.v", "-test.cpu=1,1", "-test.count=2"}, 0,
       pass(1) + pass(1) + pass(1) + pass(1) + "PASS\n", ""},
      {"the list runs twice", "pass", {"-test.cpu=1,2", "-test.v", "-test.run=B"}, 0,
       "=== RUN   TestB\n--- PASS: TestB (T)\n=== RUN   TestB\n--- PASS: TestB (T)\nPASS\n", ""},
  };
  for (const Case& c : cases) Expect(c);
}

// The time-out ends the whole process from outside the sleeping check, which cannot be made to
// return. The report breaks off after its RUN line: no FAIL line for the check, no final FAIL, and
// TestFail never starts.
TEST(RunnerOptions, TimeoutEndsTheRun) {
  const RunResult r = RunFixture("sleep", {"-test.timeout=1s", "-test.v"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "=== RUN   TestSleep\n");
  // The message names the limit, then the running check with its elapsed time, then the threads.
  EXPECT_TRUE(r.err.starts_with("test timed out after 1s\nrunning tests:\n\tTestSleep (1s)\n\nthreads:\n")) << r.err;
  // The thread that runs a check carries the check's name, which is how it can be found in the
  // list.
  EXPECT_NE(r.err.find("\"TestSleep\" (sleeping)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos);

  // A time-out below a second, with the framed report: the message follows on the same stream.
  const RunResult framed = RunFixture("sleep", {"-test.timeout", "500ms", "-test.v=test2json", "-test.run=Sleep"});
  EXPECT_EQ(framed.status, 2);
  // The message comes without the marker byte, as it is not a status line. The elapsed time is
  // left open at the parenthesis because its rounding at half a second is not what is tested.
  EXPECT_TRUE(framed.out.starts_with("\x16=== RUN   TestSleep\ntest timed out after 500ms\nrunning tests:\n\tTestSleep ("))
      << framed.out;
}

// With a limit of one nanosecond the deadline has passed before the first line could be reported,
// so standard output must be empty even for scenarios that would pass.
TEST(RunnerOptions, NothingIsReportedOnceTheTimeOutHasExpired) {
  // The checks finish long before the alarm's thread could compose its message: the report
  // must still stop at the deadline, and the run end with the time-out, never with PASS.
  struct Case {
    std::string scenario;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"pass", {"-test.timeout=1ns", "-test.v"}},
      {"pass", {"-test.timeout=1ns"}},
      {"fail", {"-test.timeout=1ns", "-test.v"}},
      {"fatal", {"-test.timeout=1ns", "-test.v"}},  // a fatal error after the deadline
      {"none", {"-test.timeout=1ns"}},
  };
  // The outcome depends on how the alarm's thread and the checks interleave, so the cases are
  // repeated to meet more than one order.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.scenario + " " + c.args[0] + " round " + std::to_string(round));
      const RunResult r = RunFixture(c.scenario, c.args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("test timed out after 1ns\n")) << r.err;
      // A fatal error raised after the deadline must not put its own message or exit status in
      // place of the time-out's.
      EXPECT_EQ(r.err.find("fatal inside check"), std::string::npos) << r.err;
    }
  }
}

// The middle value equals 9223372036854775807 nanoseconds, the largest signed 64-bit count, and
// the first lies less than eight minutes below it. Added to a present time, either can overflow
// into a deadline in the past, which would end the run at once with status 2.
TEST(RunnerOptions, HugeTimeOutsMeanNoLimitInPractice) {
  for (const char* timeout : {"2562047h40m", "2562047h47m16.854775807s", "100000h"}) {
    SCOPED_TRACE(timeout);
    const RunResult r = RunFixture("pass", {std::string("-test.timeout=") + timeout, "-test.v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Normalize(r.out), "=== RUN   TestA\n--- PASS: TestA (T)\n=== RUN   TestB\n--- PASS: TestB (T)\nPASS\n");
    // An empty standard error shows that no time-out message was written, even late in the run.
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
