// Durations written as text: "300ms", "1.5h", "2h45m", "1m0s".
//
// The text form is a sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us or µs, ms, s, m, h), optionally signed; "0" alone is zero. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/base/result.h"

namespace base {

// Parses a duration text. Errors read: time: invalid duration "x", time: missing unit in
// duration "1": add a unit, such as 1s, time: unknown unit "d" in duration "1d".
Result<Duration> ParseDuration(std::string_view text);

// Writes `d` back in the same style: 0s, 500ms, 1.5µs, 10s, 1m0s, 1h0m0s, 2h45m0s.
std::string FormatDuration(Duration d);

}  // namespace base
