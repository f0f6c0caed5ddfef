/*
 * Converts between instants, calendar fields and text. Formatting splits an instant into whole
 * seconds and nanoseconds, breaks the seconds down into a std::tm and joins the date, fraction and
 * offset. Parsing moves a Cursor over the text, fills a Civil and checks its ranges, then uses
 * FromLocal when the text names no zone and FromUTC when it does. Both end in MakeTime, which
 * refuses what a TimePoint cannot hold.
 */
#include "platform/orm/timestamp.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include "platform/base/format.h"

namespace orm {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Unlike std::tm, this holds the full year and counts months from 1. It carries no zone, so the
// caller decides how to read it.
struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

// Splits `t` into whole seconds and the nanoseconds after them (rounding toward the past).
void SplitSeconds(TimePoint t, time_t* secs, int64_t* nanos) {
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1000000000, rest = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need this step: -1ns splits into 0 and
  // -1, which becomes second -1 with 999999999ns after it.
  if (rest < 0) {
    rest += 1000000000;
    --s;
  }
  *secs = static_cast<time_t>(s);
  *nanos = rest;
}

std::string Offset(long gmtoff, bool colon) {
  char sign = gmtoff < 0 ? '-' : '+';
  // The sign is taken off first so that the divisions work on a positive number: -12600 gives 3
  // and 30, hence -03:30.
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  char buf[48];
  if (colon) {
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%c%02ld", sign, a / 3600);
  }
  return buf;
}

std::string Fraction(int64_t nanos, int maxDigits) {
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(nanos));
  // Cuts the nine zero-padded digits, so maxDigits must be 0 to 9. With 3, 5000000ns gives ".005",
  // while 400ns leaves only zeros and gives no fraction at all.
  std::string f(buf, static_cast<size_t>(maxDigits));
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f.empty() ? "" : "." + f;
}

std::string DateTime(const std::tm& tm, char sep) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A small cursor over the text being read.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool Done() const { return i == s.size(); }
  bool Peek(char c) const { return i < s.size() && s[i] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++i;
    return true;
  }
  // Exactly `n` digits.
  bool Digits(int n, int* out) {
    if (i + static_cast<size_t>(n) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + static_cast<size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // The cursor moves and the result is written only after all n characters proved to be digits,
    // so a failed read changes neither.
    i += static_cast<size_t>(n);
    *out = v;
    return true;
  }
};

// Stops after the last part it recognises; the caller must check what follows. Hour 24 and second
// 60 are refused.
bool ReadClock(Cursor& c, Civil* out) {
  if (!c.Digits(2, &out->hour) || !c.Eat(':') || !c.Digits(2, &out->minute)) return false;
  if (c.Eat(':')) {
    if (!c.Digits(2, &out->second)) return false;
    if (c.Eat('.')) {
      int digits = 0;
      int64_t nanos = 0;
      while (!c.Done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
        // Digits after the ninth are consumed but dropped, which also keeps nanos from
        // overflowing.
        if (digits < 9) {
          nanos = nanos * 10 + (c.s[c.i] - '0');
          ++digits;
        }
        ++c.i;
      }
      if (digits == 0) return false;
      // Scales to nanoseconds: ".5" is read as 5 and multiplied by ten eight times, giving
      // 500000000.
      for (int k = digits; k < 9; ++k) nanos *= 10;
      out->nanos = nanos;
    }
  }
  return out->hour < 24 && out->minute < 60 && out->second < 60;
}

bool DaysInMonthOK(const Civil& c) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (c.month < 1 || c.month > 12 || c.day < 1) return false;
  bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  int days = kDays[c.month - 1] + (c.month == 2 && leap ? 1 : 0);
  return c.day <= days;
}

std::tm ToTm(const Civil& c) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // Lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return tm;
}

// The instant `secs` seconds and `nanos` after the epoch; nothing when a TimePoint (64-bit
// nanoseconds) cannot hold it: before 1677-09-21 or after 2262-04-11.
std::optional<TimePoint> MakeTime(int64_t secs, int64_t nanos) {
  // Holding back one second at each end leaves room to add the nanoseconds without overflow.
  constexpr int64_t kMaxSeconds = std::numeric_limits<TimePoint::rep>::max() / 1000000000 - 1;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(nanos)));
}

std::optional<TimePoint> FromLocal(const Civil& c) {
  std::tm tm = ToTm(c);
  return MakeTime(mktime(&tm), c.nanos);
}

// Arithmetic rather than timegm, which goes through the time zone machinery: an import reads
// a time or two from every row of a file.
std::optional<TimePoint> FromUTC(const Civil& c, long offsetSeconds) {
  const int64_t secs = DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  // Offsets count east of Greenwich, so they are subtracted: 13:04:05+08:00 is 05:04:05 UTC.
  return MakeTime(secs - offsetSeconds, c.nanos);
}

}  // namespace

// Years are counted from March, which puts the leap day last, and grouped in eras of 400 years, or
// 146097 days. For 2000-03-01 the era is 5 and doe is 0, so the result is 730485 - 719468 = 11017.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With months numbered from March as 0, the formula gives the days before each one: 0, 31, 61,
  // 92 and so on.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing. Day 1460 is the leap day ending year 3:
  // 1459 / 365 gives 3, where 1460 / 365 would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: 10 and 11 are January and February, which belong to the next civil
  // year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

std::string FormatRFC3339(TimePoint t) {
  time_t secs;
  int64_t nanos;
  SplitSeconds(t, &secs, &nanos);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string zone = tm.tm_gmtoff == 0 ? "Z" : Offset(tm.tm_gmtoff, true);
  return DateTime(tm, 'T') + Fraction(nanos, 9) + zone;
}

std::string FormatSQLTimestamp(TimePoint t, bool utc, int fractionDigits) {
  time_t secs;
  int64_t nanos;
  SplitSeconds(t, &secs, &nanos);
  // Fraction takes this many characters from a nine-digit text, so nothing outside 0 to 9 may
  // reach it.
  fractionDigits = std::clamp(fractionDigits, 0, 9);
  std::tm tm{};
  if (utc) {
    gmtime_r(&secs, &tm);
    return DateTime(tm, ' ') + Fraction(nanos, fractionDigits) + "+00";
  }
  localtime_r(&secs, &tm);
  return DateTime(tm, ' ') + Fraction(nanos, fractionDigits) + Offset(tm.tm_gmtoff, true);
}

TimePoint LocalMidnight(TimePoint now) {
  time_t secs;
  int64_t nanos;
  SplitSeconds(now, &secs, &nanos);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The clock fields stay zero. Going back through FromLocal applies the offset in force at
  // midnight, which can differ from the one at now when the clocks change that day.
  Civil c{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  return FromLocal(c).value_or(now);  // out of range only on the first day a TimePoint holds
}

base::Result<TimePoint> ParseDateTime(std::string_view text, TimePoint now, bool allowTimeOnly) {
  auto bad = [&] { return base::Errorf("cannot read %q as a date and time", std::string(text)); };
  auto held = [&](std::optional<TimePoint> t) -> base::Result<TimePoint> {
    if (!t) return base::Errorf("date and time %q is outside the times that can be held (1677-09-21 to 2262-04-11)", std::string(text));
    return *t;
  };
  if (text.size() > 64) return bad();
  Civil c;
  Cursor cur{text};
  if (allowTimeOnly && text == "0") return LocalMidnight(now);
  // A colon in third place tells "13:04" from a date, whose first four characters are digits.
  const bool timeOnly = text.size() > 2 && text[2] == ':';
  if (timeOnly) {
    if (!allowTimeOnly || !ReadClock(cur, &c) || !cur.Done()) return bad();
    time_t secs;
    int64_t nanos;
    SplitSeconds(now, &secs, &nanos);
    std::tm tm{};
    localtime_r(&secs, &tm);
    c.year = tm.tm_year + 1900;
    c.month = tm.tm_mon + 1;
    c.day = tm.tm_mday;
    return held(FromLocal(c));
  }
  if (!cur.Digits(4, &c.year) || !cur.Eat('-') || !cur.Digits(2, &c.month) || !cur.Eat('-') ||
      !cur.Digits(2, &c.day) || !DaysInMonthOK(c)) {
    return bad();
  }
  // A date alone leaves the clock at zero, so it means local midnight.
  if (cur.Done()) return held(FromLocal(c));
  if (!(cur.Eat('T') || cur.Eat(' ')) || !ReadClock(cur, &c)) return bad();
  if (cur.Done()) return held(FromLocal(c));
  if (cur.Eat('Z') || cur.Eat('z')) {
    if (!cur.Done()) return bad();
    return held(FromUTC(c, 0));
  }
  char sign = cur.Peek('+') ? '+' : cur.Peek('-') ? '-' : 0;
  if (sign == 0) return bad();
  ++cur.i;
  int oh = 0, om = 0;
  if (!cur.Digits(2, &oh)) return bad();
  // The offset may be written +08:00, +0800 or +08.
  if (cur.Eat(':')) {
    if (!cur.Digits(2, &om)) return bad();
  } else if (!cur.Done() && !cur.Digits(2, &om)) {
    return bad();
  }
  if (!cur.Done() || oh > 23 || om > 59) return bad();
  long offset = (oh * 3600L + om * 60L) * (sign == '-' ? -1 : 1);
  return held(FromUTC(c, offset));
}

std::string ProcessTimeZone() {
  std::string zone;
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    zone = tz;
  } else {
    char target[512];
    // readlink adds no terminating NUL, so the returned length sets the end of the text.
    const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0) zone.assign(target, static_cast<size_t>(n));
  }
  if (zone.starts_with(":")) zone.erase(0, 1);
  // The shorter folder name also catches a zone database kept elsewhere.
  for (const char* folder : {"/usr/share/zoneinfo/", "zoneinfo/"}) {
    const size_t at = zone.find(folder);
    if (at != std::string::npos) zone.erase(0, at + std::strlen(folder));
  }
  // A path that is still absolute holds no zone name, so it falls through to the offset form.
  if (!zone.empty() && zone.front() != '/') return zone;
  // A POSIX zone of the current offset: its sign counts west of Greenwich.
  const time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return "LOC" + Offset(-tm.tm_gmtoff, true);
}

}  // namespace orm
