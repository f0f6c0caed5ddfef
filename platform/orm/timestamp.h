// Points in time as texts, in the process time zone (TZ; start-up sets "Asia/Shanghai").
//
// Used for the JSON form of time members and for the time defaults of columns. All functions
// are thread-safe (they use the C library's reentrant conversions).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace orm {

using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 in the process time zone: "2026-12-16T13:04:05+08:00", with a fraction of a second
// (up to nanoseconds, trailing zeros dropped) only when there is one.
std::string FormatRFC3339(TimePoint t);

// An SQL timestamp literal's text: "2026-12-16 00:00:00+08:00" in the process time zone, or
// with `utc` "2026-12-15 16:00:00+00"; up to `fractionDigits` (0 to 9) fractional digits, cut
// (not rounded), trailing zeros dropped.
std::string FormatSQLTimestamp(TimePoint t, bool utc, int fractionDigits = 3);

// Reads a date and time: RFC 3339 ("2026-12-16T13:04:05.5+08:00", "...Z"), or
// "YYYY-MM-DD[ HH:MM[:SS[.fraction]]]" (T or a blank between date and time) in the process time
// zone. With `allowTimeOnly`, "HH:MM[:SS[.fraction]]" takes the date of `now` in the process
// time zone, and "0" is midnight of that date. Anything else, or a time outside 1677-09-21 to
// 2262-04-11 (what a TimePoint holds), is an error quoting the text.
base::Result<TimePoint> ParseDateTime(std::string_view text, TimePoint now, bool allowTimeOnly);

// Midnight of `now`'s date in the process time zone.
TimePoint LocalMidnight(TimePoint now);

// The process time zone by a name PostgreSQL reads: TZ without a leading ':' or the zone
// database's folder ("Asia/Shanghai"); without TZ, the zone /etc/localtime links to; failing
// that, a POSIX zone of the current UTC offset ("LOC-08:00"), which knows no daylight saving.
std::string ProcessTimeZone();

// Days from 1970-01-01 to a civil date, and back (proleptic Gregorian, as timegm and gmtime
// count them): arithmetic, for code that converts a time or two per row.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

}  // namespace orm
