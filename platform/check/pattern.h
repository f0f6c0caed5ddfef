// Name patterns of -test.run, -test.skip and -test.list.
//
// A pattern is a regular expression (RE2 syntax) searched for anywhere in a check's name. The
// run and skip patterns are split into alternatives at top-level "|" and each alternative into
// levels at top-level "/" (nested names); "top level" means outside brackets and parentheses,
// a backslash escaping the next character. Checks here are not nested, so a name matches an
// alternative when the alternative's first level matches; every level must still compile.
//
// A NameFilter is immutable after Compile and may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace re2 {
class RE2;
}

namespace check {

// The alternatives of `pattern`, each as its list of levels. "" gives one alternative of one
// empty level; "a|b/c" gives {{"a"}, {"b", "c"}}.
std::vector<std::vector<std::string>> SplitPattern(std::string_view pattern);

class NameFilter {
 public:
  // A filter that matches nothing (the state of an empty pattern).
  NameFilter() = default;

  // Compiles a run or skip pattern. An empty pattern gives an empty filter. A level that does
  // not compile returns the error "testing: invalid regexp for element I of OPTION (\"LEVEL\"):
  // REASON" (I counts levels within the alternative from 0; OPTION is e.g. "-test.run").
  static base::Result<NameFilter> CompileSplit(std::string_view pattern, std::string_view option);
  // Compiles the list pattern whole (no splitting). Error: "testing: invalid regexp in
  // -test.list (\"PATTERN\"): REASON".
  static base::Result<NameFilter> CompileList(std::string_view pattern);

  // True when the pattern was empty.
  bool empty() const { return alternatives_.empty(); }
  // True when some alternative matches `name`; false for an empty filter.
  bool Matches(std::string_view name) const;

 private:
  // The first level of each alternative.
  std::vector<std::shared_ptr<const re2::RE2>> alternatives_;
};

}  // namespace check
