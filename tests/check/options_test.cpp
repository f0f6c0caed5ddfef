// The option reader and the usage text, in process.
#include "platform/check/options.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/check/cpu_limit.h"

namespace check {
namespace {

using Args = std::vector<std::string>;

// Pins the values in force when no argument is given. They matter beyond the reader: a later test
// expects the usage text to show the same 1 for the count and "off" for the shuffle.
TEST(Options, Defaults) {
  const Options o = DefaultOptions();
  EXPECT_EQ(o.verbose, ReportMode::kQuiet);
  EXPECT_EQ(o.count, 1u);
  EXPECT_EQ(o.shuffle, "off");
  // Compared with ProcessorCount() and not with a literal, because the default depends on the
  // machine the test runs on.
  EXPECT_EQ(o.parallel, ProcessorCount());
  // Zero is the value of an unset time-out, and the usage text prints no default for it.
  EXPECT_EQ(o.timeout, base::Duration::zero());
  EXPECT_EQ(o.benchTime, "1s");
  EXPECT_EQ(o.fuzzMinimizeTime, "60s");
  EXPECT_EQ(o.blockProfileRate, 1);
  EXPECT_EQ(o.mutexProfileFraction, 1);
  EXPECT_TRUE(o.run.empty() && o.skip.empty() && o.list.empty() && o.cpu.empty());
  EXPECT_FALSE(o.failFast || o.shortMode || o.fullPath || o.benchMem || o.fuzzWorker || o.panicOnExit0);
}

// Each case is read on its own and checks just the fields it is about. One or two leading dashes
// mean the same, a value follows either an equals sign or as the next argument, and a repeated
// option keeps its last value: count 2 and then 3 gives 3.
TEST(Options, ReadsValuesAndStopsWhereItShould) {
  struct Case {
    Args args;
    std::function<void(const Options&)> expect;
  };
  // Integers take a base prefix: 0x10 is 16, 0o17 and 017 are both 8 + 7 = 15, and 0B101 is 4 + 1
  // = 5. The values 18446744073709551615 and -9223372036854775808 are the ends of the unsigned and
  // signed 64-bit ranges, so they must be read without rounding or overflow.
  const Case cases[] = {
      {{"-test.v"}, [](const Options& o) { EXPECT_EQ(o.verbose, ReportMode::kVerbose); }},
      {{"--test.v=test2json"}, [](const Options& o) { EXPECT_EQ(o.verbose, ReportMode::kFramed); }},
      {{"-test.v", "-test.v=false"}, [](const Options& o) { EXPECT_EQ(o.verbose, ReportMode::kQuiet); }},
      {{"-test.count=0x10"}, [](const Options& o) { EXPECT_EQ(o.count, 16u); }},
      {{"-test.count=0o17"}, [](const Options& o) { EXPECT_EQ(o.count, 15u); }},
      {{"-test.count=017"}, [](const Options& o) { EXPECT_EQ(o.count, 15u); }},
      {{"-test.count=0B101"}, [](const Options& o) { EXPECT_EQ(o.count, 5u); }},
      {{"-test.count=0"}, [](const Options& o) { EXPECT_EQ(o.count, 0u); }},
      {{"-test.count", "18446744073709551615"}, [](const Options& o) { EXPECT_EQ(o.count, UINT64_MAX); }},
      {{"-test.count=2", "--test.count=3"}, [](const Options& o) { EXPECT_EQ(o.count, 3u); }},
      {{"-test.parallel=-0x10"}, [](const Options& o) { EXPECT_EQ(o.parallel, -16); }},
      {{"-test.memprofilerate=-9223372036854775808"}, [](const Options& o) { EXPECT_EQ(o.memProfileRate, INT64_MIN); }},
      {{"-test.timeout", "1m30s"}, [](const Options& o) { EXPECT_EQ(o.timeout, std::chrono::seconds(90)); }},
      {{"-test.timeout=1.5s"}, [](const Options& o) { EXPECT_EQ(o.timeout, std::chrono::milliseconds(1500)); }},
      // The next argument is the value even when it starts with a dash.
      {{"-test.run", "-test.v"}, [](const Options& o) {
         // "-test.v" was used up as the pattern, so it must not be read a second time as a switch;
         // verbose therefore keeps its default.
         EXPECT_EQ(o.run, "-test.v");
         EXPECT_EQ(o.verbose, ReportMode::kQuiet);
       }},
      {{"-test.run="}, [](const Options& o) { EXPECT_EQ(o.run, ""); }},
      {{"-test.run=a=b"}, [](const Options& o) { EXPECT_EQ(o.run, "a=b"); }},
      // A switch takes no separate argument: "false" is the first non-option.
      {{"-test.failfast", "false", "-test.short"}, [](const Options& o) {
         // The bare switch sets failFast. Reading then ends at "false", so -test.short after it
         // has no effect.
         EXPECT_TRUE(o.failFast);
         EXPECT_FALSE(o.shortMode);
       }},
      {{"-test.v", "stop", "-test.nope"}, [](const Options& o) { EXPECT_EQ(o.verbose, ReportMode::kVerbose); }},
      {{"-", "-test.v"}, [](const Options& o) { EXPECT_EQ(o.verbose, ReportMode::kQuiet); }},
      {{"--", "-test.v"}, [](const Options& o) { EXPECT_EQ(o.verbose, ReportMode::kQuiet); }},
      // The framework's options pass through; a value option takes the next argument.
      {{"--kwil.config.file=a.toml", "--kwil.config.path", "/etc", "-kwil.log.debug", "-test.short"},
       [](const Options& o) { EXPECT_TRUE(o.shortMode); }},
      {{"--kwil.log.debug=off", "-test.short"}, [](const Options& o) { EXPECT_TRUE(o.shortMode); }},
      {{"-test.benchmem", "-test.fuzzworker", "-test.paniconexit0=1", "-test.testlogfile", "log.txt",
        "-test.outputdir=/tmp", "-test.blockprofilerate=5", "-test.fuzzcachedir=c", "-test.fuzz=F"},
       [](const Options& o) {
         // The switches are set in both forms, bare and with "=1". The log file's name is the one
         // value here that comes from a separate argument.
         EXPECT_TRUE(o.benchMem && o.fuzzWorker && o.panicOnExit0);
         EXPECT_EQ(o.testLogFile, "log.txt");
         EXPECT_EQ(o.outputDir, "/tmp");
         EXPECT_EQ(o.blockProfileRate, 5);
         EXPECT_EQ(o.fuzz, "F");
       }},
  };
  for (const Case& c : cases) {
    // The checks inside the lambdas do not know their arguments; the trace adds them to a failure
    // message.
    SCOPED_TRACE(testing::PrintToString(c.args));
    base::Result<Options> o = ReadOptions(c.args);
    // A fatal assertion, because the next line dereferences the result, which holds options only
    // on success.
    ASSERT_TRUE(o.ok()) << o.error().Message();
    c.expect(*o);
  }
}

// The accepted spellings form a closed list, and case matters: "yes" and the empty string are
// errors in the table of the Errors test.
TEST(Options, BooleanSpellings) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    base::Result<Options> o = ReadOptions({std::string("-test.short=") + yes});
    ASSERT_TRUE(o.ok()) << yes;
    EXPECT_TRUE(o->shortMode) << yes;
  }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
    // The bare switch first turns the option on, so a false result proves that the second argument
    // was read and is not just the default.
    base::Result<Options> o = ReadOptions({"-test.short", std::string("-test.short=") + no});
    ASSERT_TRUE(o.ok()) << no;
    EXPECT_FALSE(o->shortMode) << no;
  }
}

// Messages name the option with a single dash however it was typed, so "--nope=1" is reported as
// -nope. A syntax error has no usable name and quotes the whole argument instead.
TEST(Options, Errors) {
  struct Case {
    Args args;
    std::string message;
  };
  // The numbers sit just outside what is allowed: 18446744073709551616 is one above the unsigned
  // 64-bit maximum and 9223372036854775808 one above the signed one. "09" fails because the
  // leading zero selects octal, which has no digit 9. In "-test.count -1" the dash does not make a
  // new option; "-1" is taken as the value and then refused as unsigned.
  const Case cases[] = {
      {{"-test.nope"}, "flag provided but not defined: -test.nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-kwil.other"}, "flag provided but not defined: -kwil.other"},
      {{"-test.count"}, "flag needs an argument: -test.count"},
      {{"-test.run"}, "flag needs an argument: -test.run"},
      {{"--kwil.config.file"}, "flag needs an argument: -kwil.config.file"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-test.count=abc"}, "invalid value \"abc\" for flag -test.count: parse error"},
      {{"-test.count", "-1"}, "invalid value \"-1\" for flag -test.count: parse error"},
      {{"-test.count="}, "invalid value \"\" for flag -test.count: parse error"},
      {{"-test.count=0x"}, "invalid value \"0x\" for flag -test.count: parse error"},
      {{"-test.count=09"}, "invalid value \"09\" for flag -test.count: parse error"},
      {{"-test.count=18446744073709551616"}, "invalid value \"18446744073709551616\" for flag -test.count: value out of range"},
      {{"-test.parallel=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -test.parallel: value out of range"},
      {{"-test.parallel=1.5"}, "invalid value \"1.5\" for flag -test.parallel: parse error"},
      {{"-test.timeout=10"}, "invalid value \"10\" for flag -test.timeout: time: missing unit in duration \"10\": add a unit, such as 10s"},
      {{"-test.failfast=yes"}, "invalid boolean value \"yes\" for -test.failfast: parse error"},
      {{"-test.short="}, "invalid boolean value \"\" for -test.short: parse error"},
      {{"-test.v=loud"}, "invalid value \"loud\" for flag -test.v: invalid flag -test.v=loud"},
      {{"-test.v=", "-test.v"}, "invalid value \"\" for flag -test.v: invalid flag -test.v="},
      // The first error wins.
      {{"-test.count=x", "-test.nope"}, "invalid value \"x\" for flag -test.count: parse error"},
  };
  for (const Case& c : cases) {
    base::Result<Options> o = ReadOptions(c.args);
    ASSERT_FALSE(o.ok()) << testing::PrintToString(c.args);
    EXPECT_EQ(o.error().Message(), c.message);
    // Ordinary errors must stay distinct from a help request, because the runner exits with 2 for
    // the former and 0 for the latter.
    EXPECT_FALSE(o.error().Is(HelpRequested()));
  }
}

// A help request comes back as an error value too, so a caller has to test for HelpRequested()
// before treating the result as a mistake.
TEST(Options, Help) {
  for (const char* h : {"-h", "-help", "--h", "--help"}) {
    // Help ends the reading at once: the undefined option after it would otherwise give an error
    // of its own.
    base::Result<Options> o = ReadOptions({"-test.v", h, "-test.nope"});
    ASSERT_FALSE(o.ok()) << h;
    EXPECT_TRUE(o.error().Is(HelpRequested())) << h;
  }
}

TEST(Options, UsageListsEveryOptionWithItsDefault) {
  // Only the last path component may appear in the heading.
  const std::string usage = UsageText("/some/where/prog");
  EXPECT_TRUE(usage.starts_with("Usage of prog:\n")) << usage;
  for (const char* name :
       {"test.run", "test.skip", "test.v", "test.count", "test.failfast", "test.list", "test.timeout",
        "test.shuffle", "test.cpu", "test.parallel", "test.short", "test.fullpath", "test.bench", "test.benchtime",
        "test.benchmem", "test.fuzz", "test.fuzztime", "test.fuzzminimizetime", "test.fuzzcachedir",
        "test.fuzzworker", "test.coverprofile", "test.gocoverdir", "test.cpuprofile", "test.memprofile",
        "test.memprofilerate", "test.blockprofile", "test.blockprofilerate", "test.mutexprofile",
        "test.mutexprofilefraction", "test.trace", "test.outputdir", "test.paniconexit0", "test.testlogfile",
        "kwil.config.file", "kwil.config.path", "kwil.log.debug"}) {
    // The space after the name keeps a longer option from standing in for a shorter one: without
    // it "test.cpu" would be found in the line of "test.cpuprofile".
    EXPECT_NE(usage.find(std::string("\n  -") + name + " "), std::string::npos) << name;
  }
  // Returns the line of one option without its newline, so that the checks below can look at both
  // of its ends.
  auto line = [&](std::string_view name) {
    const size_t at = usage.find(std::string("\n  -") + std::string(name) + " ");
    // The match begins at the newline before the line, so the text starts at at + 1 and its length
    // is the next newline's position less at + 1.
    return usage.substr(at + 1, usage.find('\n', at + 1) - at - 1);
  };
  EXPECT_TRUE(line("test.count").starts_with("  -test.count uint ")) << line("test.count");
  EXPECT_TRUE(line("test.count").ends_with(" (default 1)")) << line("test.count");
  // Defaults of string options are quoted, those of numbers are not.
  EXPECT_TRUE(line("test.shuffle").ends_with(" (default \"off\")")) << line("test.shuffle");
  EXPECT_TRUE(line("test.timeout").starts_with("  -test.timeout duration ")) << line("test.timeout");
  // A zero default is left out, so the word may not occur anywhere in the line.
  EXPECT_EQ(line("test.timeout").find("default"), std::string::npos) << line("test.timeout");
  EXPECT_TRUE(line("test.parallel").ends_with(" (default " + std::to_string(ProcessorCount()) + ")"));
  EXPECT_EQ(line("test.v").find("(default"), std::string::npos) << line("test.v");
  // Help texts start in one column.
  const size_t column = line("test.v").find("verbose");
  // These are the shortest and the longest of the names listed above, so equal columns show that
  // the padding covers the whole span of widths.
  EXPECT_EQ(line("test.mutexprofilefraction").find("sample"), column);
}

}  // namespace
}  // namespace check
