// Name patterns: splitting into alternatives and levels, and matching flat check names.
#include "platform/check/pattern.h"

#include <gtest/gtest.h>

namespace check {
namespace {

using Split = std::vector<std::vector<std::string>>;

// The outer list holds the alternatives and the inner lists their levels. Pieces come back
// unaltered, with brackets and backslashes kept, because they are still regular expressions to be
// compiled. Empty pieces are kept as well: "|" gives two alternatives of one empty level each.
TEST(SplitPattern, SeparatorsOnlyAtTopLevel) {
  // In "(a/(b|c))|d" the slash and the inner bar lie within open parentheses and do not split;
  // both groups are closed before the last bar, which does. An escaped bracket opens nothing, so
  // "a\\[/b" splits at its slash. A backslash at the very end has no character to escape and stays
  // as it is.
  const std::pair<std::string, Split> cases[] = {
      {"", {{""}}},
      {"TestA", {{"TestA"}}},
      {"a/b", {{"a", "b"}}},
      {"a|b", {{"a"}, {"b"}}},
      {"a/b|c/d/e", {{"a", "b"}, {"c", "d", "e"}}},
      {"a//b", {{"a", "", "b"}}},
      {"|", {{""}, {""}}},
      {"a/", {{"a", ""}}},
      {"(a|b)/c", {{"(a|b)", "c"}}},
      {"(a/(b|c))|d", {{"(a/(b|c))"}, {"d"}}},
      {"[/|]x|y", {{"[/|]x"}, {"y"}}},
      {"[(]a|b", {{"[(]a"}, {"b"}}},  // a parenthesis inside brackets opens nothing
      {"a]|b", {{"a]"}, {"b"}}},      // a stray ']' is a literal
      {"a\\/b", {{"a\\/b"}}},
      {"a\\|b|c", {{"a\\|b"}, {"c"}}},
      {"a\\[/b", {{"a\\[", "b"}}},
      {"a\\", {{"a\\"}}},
  };
  for (const auto& [pattern, want] : cases) {
    EXPECT_EQ(SplitPattern(pattern), want) << pattern;
  }
}

// Check names are flat, so only the first level of an alternative takes part in the match.
// "A|B/sub" thus selects TestB by "B" alone, though there is nothing for "sub" to match.
TEST(NameFilter, FirstLevelOfEachAlternativeSelects) {
  struct Case {
    std::string pattern;
    std::vector<std::string> matching;
    std::vector<std::string> other;
  };
  const Case cases[] = {
      {"TestA", {"TestA", "XTestAB"}, {"TestB"}},  // unanchored
      {"^TestA$", {"TestA"}, {"TestAB", "XTestA"}},
      {"A|B/sub", {"TestA", "TestB"}, {"TestC"}},
      {"Test/B", {"TestA", "TestC"}, {"Check"}},  // "B" is a subtest level
      {"(A|C)$", {"TestA", "TestC"}, {"TestB"}},
      {"[AB]|x", {"TestA", "TestB"}, {"TestC"}},
      {"(?i)testa", {"TestA"}, {"TestB"}},
      {"|", {"TestA", ""}, {}},  // an empty alternative matches everything
  };
  for (const Case& c : cases) {
    // The second argument is the option's name as it appears in error messages.
    base::Result<NameFilter> f = NameFilter::CompileSplit(c.pattern, "-test.run");
    ASSERT_TRUE(f.ok()) << c.pattern << ": " << f.error().Message();
    // This holds for "|" too: a filter with an empty alternative matches everything, unlike the
    // empty filter made from an empty pattern.
    EXPECT_FALSE(f->empty());
    for (const std::string& name : c.matching) EXPECT_TRUE(f->Matches(name)) << c.pattern << " " << name;
    for (const std::string& name : c.other) EXPECT_FALSE(f->Matches(name)) << c.pattern << " " << name;
  }
}

// SplitPattern turns "" into one empty level, which would match every name as a regular
// expression; CompileSplit gives an empty filter instead.
TEST(NameFilter, EmptyPatternGivesEmptyFilter) {
  base::Result<NameFilter> f = NameFilter::CompileSplit("", "-test.skip");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->empty());
  // An empty filter matches nothing. For a skip pattern that is the wanted result, but code that
  // uses a run pattern has to ask empty() first, or it would select no check at all.
  EXPECT_FALSE(f->Matches("TestA"));
  base::Result<NameFilter> l = NameFilter::CompileList("");
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->empty());
}

// The element number counts levels within one alternative, from zero. In "A|B/c/x**" the second
// alternative has B as 0, c as 1 and x** as 2; the level before the bar does not count.
TEST(NameFilter, InvalidLevelsNameTheirElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"Test(A", "testing: invalid regexp for element 0 of -test.skip (\"Test(A\"): missing ): Test(A"},
      {"A/[b", "testing: invalid regexp for element 1 of -test.skip (\"[b\"): missing ]: [b"},
      // Levels past the first do not select here, but they must still be valid.
      {"A|B/c/x**", "testing: invalid regexp for element 2 of -test.skip (\"x**\"): bad repetition operator: **"},
      {"a)", "testing: invalid regexp for element 0 of -test.skip (\"a)\"): unexpected ): a)"},
  };
  for (const auto& [pattern, message] : cases) {
    base::Result<NameFilter> f = NameFilter::CompileSplit(pattern, "-test.skip");
    ASSERT_FALSE(f.ok()) << pattern;
    EXPECT_EQ(f.error().Message(), message);
  }
}

// The slash is an ordinary character here, so "A/B" needs both letters around it. TestA tells the
// two ways of compiling apart: split into levels, the pattern would select it by "A".
TEST(NameFilter, ListPatternIsNotSplit) {
  base::Result<NameFilter> f = NameFilter::CompileList("A/B|C");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->Matches("xA/By"));
  EXPECT_TRUE(f->Matches("TestC"));
  EXPECT_FALSE(f->Matches("TestA"));
  base::Result<NameFilter> bad = NameFilter::CompileList("(");
  ASSERT_FALSE(bad.ok());
  // With a single expression there is no element number to report.
  EXPECT_EQ(bad.error().Message(), "testing: invalid regexp in -test.list (\"(\"): missing ): (");
}

}  // namespace
}  // namespace check
