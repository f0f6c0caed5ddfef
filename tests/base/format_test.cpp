/*
 * Checks the base library's text conversions against exact strings: placeholders, quoting, errors
 * that wrap a cause, numbers and durations, and then the lookup of command-line options. The
 * conversion tests mostly walk a table of input and expected text, so a new case is usually a new
 * row. The command-line test works on state that SetCommandLine replaces, so its lookups depend on
 * the latest call.
 */
#include "platform/base/format.h"

#include <gtest/gtest.h>

#include "platform/base/duration.h"

namespace base {
namespace {

TEST(Format, Placeholders) {
  struct Case {
    std::string got, want;
  };
  const Error err = Error::New("boom");
  // A mismatch between format and arguments shows up in the text: a missing argument, a wrong type
  // and a surplus argument each leave a %! marker. Zero padding counts the sign, so -42 in %05d
  // becomes -0042, and %x on a string writes two digits per byte.
  const Case cases[] = {
      {Sprintf("expected code length %d, got %d", 16, size_t{15}), "expected code length 16, got 15"},
      {Sprintf("%s|%v|%w", "a", 42, err), "a|42|boom"},
      {Sprintf("%.2fs", 1.254), "1.25s"},
      {Sprintf("%.2fs", 0.0), "0.00s"},
      {Sprintf("%x %X %x", 255, 255, std::string("AZ")), "ff FF 415a"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %v", true, 1.5), "true 1.5"},
      {Sprintf("%v", std::chrono::seconds(60)), "1m0s"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%c", char32_t{0x4E2D}), "\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteText) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},  // Chinese stays
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a genuine U+FFFD is printable
      {"'", R"("'")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

// Inside single quotes the escaping is the reverse of Quote's: the single quote gets a backslash
// and the double quote does not.
TEST(Format, QuoteRune) {
  EXPECT_EQ(Sprintf("%q", char32_t{'I'}), "'I'");
  EXPECT_EQ(Sprintf("%q", char32_t{'\''}), R"('\'')");
  EXPECT_EQ(Sprintf("%q", char32_t{'"'}), "'\"'");
  EXPECT_EQ(Sprintf("%q", char32_t{0x4E2D}), "'\xE4\xB8\xAD'");
  EXPECT_EQ(Sprintf("%q", char32_t{0}), R"('\x00')");
  // A lone surrogate is not a character that UTF-8 can encode, so U+FFFD takes its place.
  EXPECT_EQ(Sprintf("%q", char32_t{0xD800}), "'\xEF\xBF\xBD'");
  EXPECT_EQ(Sprintf("unexpected character %q in code %q", char32_t{'I'}, std::string("ABCI")),
            "unexpected character 'I' in code \"ABCI\"");
}

TEST(Format, ErrorfKeepsCause) {
  const Error inner = Error::New("SyntaxError: x");
  const Error outer = Errorf("compile boss script: %w", inner);
  EXPECT_EQ(outer.Message(), "compile boss script: SyntaxError: x");
  EXPECT_EQ(outer.Cause(), inner);
  EXPECT_TRUE(outer.Is(inner));
  // %v copies only the message, so the link to the cause that %w keeps is absent.
  EXPECT_FALSE(Errorf("plain %v", inner).Is(inner));
}

// Whole numbers print without a fraction, and very large or small ones switch to an exponent of at
// least two digits.
TEST(Format, Numbers) {
  const std::pair<double, std::string> cases[] = {
      {1.5, "1.5"}, {8081, "8081"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e-7, "1e-07"}, {-2.25, "-2.25"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatNumber(v), want);
}

TEST(Duration, FormatAndParse) {
  using std::chrono::nanoseconds;
  const std::pair<std::string, int64_t> cases[] = {
      {"0s", 0},
      {"500ms", 500'000'000},
      {"1.5s", 1'500'000'000},
      {"10s", 10'000'000'000},
      {"1m0s", 60'000'000'000},
      {"1h0m0s", 3'600'000'000'000},
      {"2h45m0s", 9'900'000'000'000},
      {"1.5\xC2\xB5s", 1500},
      {"-1.5s", -1'500'000'000},
  };
  // Each row is used in both directions, so its text must be the spelling FormatDuration itself
  // picks: 60 s is "1m0s", not "1m".
  for (const auto& [text, ns] : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(ns)), text);
    Result<Duration> back = ParseDuration(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().Message();
    EXPECT_EQ(back->count(), ns) << text;
  }
  EXPECT_EQ(ParseDuration("300ms")->count(), 300'000'000);
  // Parsing accepts more spellings than formatting produces: fractions of an hour (1.5 * 3600 s =
  // 5400 s), a bare zero and "us" for microseconds.
  EXPECT_EQ(ParseDuration("1.5h")->count(), 5'400'000'000'000);
  EXPECT_EQ(ParseDuration("0")->count(), 0);
  EXPECT_EQ(ParseDuration("1us")->count(), 1000);
  EXPECT_EQ(ParseDuration("1").error().Message(), R"(time: missing unit in duration "1": add a unit, such as 1s)");
  EXPECT_EQ(ParseDuration("1d").error().Message(), R"(time: unknown unit "d" in duration "1d")");
  EXPECT_EQ(ParseDuration("").error().Message(), R"(time: invalid duration "")");
  EXPECT_EQ(ParseDuration("x1s").error().Message(), R"(time: invalid duration "x1s")");
  // About 3.6e22 ns, far above the 9.2e18 a signed 64-bit count can hold, so it must fail instead
  // of wrapping.
  EXPECT_FALSE(ParseDuration("9999999999h").ok());
}

}  // namespace
}  // namespace base

#include "platform/base/cmdline.h"

namespace base {
namespace {

TEST(CommandLine, FrameworkOptions) {
  // Covers one or two dashes, a value in the next argument or after "=", and a flag without a
  // value, read as "true". The pathx option must not be taken for path, and what follows "--" is
  // not an option, so "late" does not replace a.toml.
  const char* argv[] = {"prog", "-test.v", "--kwil.config.file", "a.toml", "-kwil.config.path=/etc/x",
                        "--kwil.log.debug", "--kwil.config.pathx=no", "--", "--kwil.config.file=late"};
  SetCommandLine(9, argv);
  EXPECT_EQ(CommandLineOption("kwil.config.file"), "a.toml");
  EXPECT_EQ(CommandLineOption("kwil.config.path"), "/etc/x");
  EXPECT_EQ(CommandLineOption("kwil.log.debug"), "true");
  // The second call starts afresh: the path set by the first is gone.
  const char* argv2[] = {"prog", "-kwil.log.debug=false", "-kwil.config.file"};
  SetCommandLine(3, argv2);
  EXPECT_EQ(CommandLineOption("kwil.log.debug"), "false");
  EXPECT_EQ(CommandLineOption("kwil.config.file"), std::nullopt) << "a value option without its value";
  EXPECT_EQ(CommandLineOption("kwil.config.path"), std::nullopt);
}

}  // namespace
}  // namespace base
