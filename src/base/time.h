// Wall-clock time as Unix milliseconds, a monotonic microsecond count for
// measuring how long work took, UTC calendar dates, the RFC 3339
// text that results show, and the date parameters that tools accept.
// Reads the system clock; owns and touches nothing else. All dates are UTC
// on the proleptic Gregorian calendar.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tq::base {

// Milliseconds since 1970-01-01T00:00:00Z; a clock before 1970 reads 0.
uint64_t now_unix_ms();
// A wall clock handed to code whose times a caller (or a test) chooses:
// Unix milliseconds, 0 before 1970.
using WallClock = std::function<uint64_t()>;
// now_unix_ms as a WallClock.
WallClock system_wall_clock();
// Microseconds on the monotonic clock: only differences mean anything.
uint64_t steady_now_us();

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

bool is_valid_date(int64_t year, unsigned month, unsigned day);
// Days since 1970-01-01 (negative before it) and back.
int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(int64_t days);

// "YYYY-MM-DDTHH:MM:SSZ": UTC, whole seconds (milliseconds dropped), the
// year padded to at least four digits.
std::string format_rfc3339_ms(uint64_t unix_ms);
// The same text for midnight UTC of a day number, days before 1970
// included; days outside the years 0000 to 9999 are held to that range.
std::string format_rfc3339_day(int64_t day);

// Exactly "YYYY-MM-DD" (10 bytes, not trimmed) naming a real date of the
// years 1900 to 2100; anything else gives none.
std::optional<CivilDate> parse_calendar_date(std::string_view text);

// A date parameter: after trimming Unicode white space, either a calendar
// date as above (midnight UTC) or an RFC 3339 timestamp
// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with an upper-case T
// and Z, 1 to 9 fraction digits (milliseconds kept, the rest dropped) and
// a seconds value of 60 read as 59. Gives Unix milliseconds, an instant
// before 1970 counting as 0; none for anything else.
std::optional<uint64_t> parse_date_or_rfc3339(std::string_view text);

}  // namespace tq::base
