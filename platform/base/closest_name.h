// Suggesting the name a misspelt key most likely meant ("did you mean pass?").
//
// Names are compared ignoring letter case and every character that is not an ASCII letter
// or digit, as settings keys are matched; the distance is the optimal string alignment
// distance (insertions, deletions, substitutions and swaps of neighbours, each costing one).
// A candidate is suggested only when it is close enough to be a plausible slip: at most one
// edit for names of up to four characters, two up to eight, three beyond, or one name being
// the other written out longer ("password" for "pass", three characters at least); the first
// of the closest candidates wins, so the caller's order breaks ties.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The candidate `name` most likely meant, or nothing when none is close.
std::optional<std::string> ClosestName(std::string_view name, const std::vector<std::string_view>& candidates);

}  // namespace base
