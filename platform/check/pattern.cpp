/*
 * Turns pattern text into compiled expressions and searches names with them. CompileSplit cuts the
 * pattern with SplitPattern and compiles the pieces, CompileList compiles the text whole, and both
 * fill the one list that Matches walks. The expressions are held through shared pointers, so a
 * copied filter shares them instead of compiling again.
 */
#include "platform/check/pattern.h"

#include <re2/re2.h>

#include "platform/base/format.h"

namespace check {

namespace {

// Compiles quietly (RE2 would otherwise log every bad pattern to standard error).
std::shared_ptr<const re2::RE2> Compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  // A bad pattern still yields an object, so callers must check ok() before matching with it.
  return std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

}  // namespace

std::vector<std::vector<std::string>> SplitPattern(std::string_view pattern) {
  std::vector<std::vector<std::string>> alternatives;
  std::vector<std::string> levels;
  int brackets = 0;  // inside [...]: '(' , '|' and '/' are plain characters
  int parens = 0;
  size_t start = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;  // the escaped character is never a separator
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      if (brackets > 0) --brackets;  // a stray ']' is a literal
    } else if (brackets == 0 && c == '(') {
      ++parens;
    } else if (brackets == 0 && c == ')') {
      --parens;
    } else if (brackets == 0 && parens == 0 && (c == '/' || c == '|')) {
      // In "x(a|b)/c" the bar is met with parens at 1 and stays in the text; the slash then closes
      // the level "x(a|b)".
      levels.emplace_back(pattern.substr(start, i - start));
      start = i + 1;
      if (c == '|') alternatives.push_back(std::move(levels)), levels.clear();
    }
  }
  // The text after the last separator is a level even when empty: "a|" ends in an empty
  // alternative, whose expression is found in every name.
  levels.emplace_back(pattern.substr(std::min(start, pattern.size())));
  alternatives.push_back(std::move(levels));
  return alternatives;
}

base::Result<NameFilter> NameFilter::CompileSplit(std::string_view pattern, std::string_view option) {
  NameFilter filter;
  if (pattern.empty()) return filter;
  for (const std::vector<std::string>& levels : SplitPattern(pattern)) {
    for (size_t i = 0; i < levels.size(); ++i) {
      std::shared_ptr<const re2::RE2> re = Compile(levels[i]);
      if (!re->ok()) {
        return base::Errorf("testing: invalid regexp for element %d of %s (%q): %s", i, option, levels[i], re->error());
      }
      // Later levels are dropped once they have compiled.
      if (i == 0) filter.alternatives_.push_back(std::move(re));
    }
  }
  return filter;
}

base::Result<NameFilter> NameFilter::CompileList(std::string_view pattern) {
  NameFilter filter;
  if (pattern.empty()) return filter;
  std::shared_ptr<const re2::RE2> re = Compile(pattern);
  if (!re->ok()) return base::Errorf("testing: invalid regexp in -test.list (%q): %s", pattern, re->error());
  filter.alternatives_.push_back(std::move(re));
  return filter;
}

bool NameFilter::Matches(std::string_view name) const {
  for (const auto& re : alternatives_) {
    if (re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re)) return true;
  }
  return false;
}

}  // namespace check
