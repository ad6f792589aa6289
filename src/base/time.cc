/*
 * Reads the system's clocks and converts between instants, day numbers and calendar dates. Parsing
 * and formatting meet in the day number: parsing checks the text, turns the date into days and
 * adds the time of day, while formatting splits off whole days and turns them back into a date.
 * days_from_civil does not check its date, so the parsers run is_valid_date first. No state is
 * kept.
 */
#include "base/time.h"

#include <algorithm>

#include <chrono>

#include <fmt/core.h>

#include "base/text.h"

namespace tq::base {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly two ASCII digits at text[pos].
std::optional<unsigned> two_digits(std::string_view text, size_t pos) {
  if (pos + 2 > text.size() || !is_digit(text[pos]) || !is_digit(text[pos + 1])) return std::nullopt;
  return static_cast<unsigned>((text[pos] - '0') * 10 + (text[pos + 1] - '0'));
}

}  // namespace

uint64_t steady_now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint64_t now_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

WallClock system_wall_clock() {
  return [] { return now_unix_ms(); };
}

bool is_valid_date(int64_t year, unsigned month, unsigned day) {
  // Guards the kDays lookup below, which would run outside the table for month 0 or 13.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned last = (month == 2 && leap) ? 29 : kDays[month - 1];
  return day <= last;
}

// Howard Hinnant's days_from_civil and civil_from_days, on 64-bit years so
// that every u64 millisecond count has a date.
int64_t days_from_civil(const CivilDate& date) {
  // Counts years from March, so a leap day is the last day of its year and January and February
  // belong to the year before. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080,
  // and the last line comes to 0.
  const int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  // Division truncates toward zero; the 399 makes it round down for negative years, which keeps
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (date.month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The three corrections take out leap days before dividing by 365. Day 1460 is the leap day
  // ending year 3: 1459 / 365 gives 3, where 1460 / 365 would give 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted in the previous March-based year, so the year goes back up
  // by one.
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string format_rfc3339_ms(uint64_t unix_ms) {
  const uint64_t seconds = unix_ms / 1000;
  const uint64_t second_of_day = seconds % 86400;
  const CivilDate date = civil_from_days(static_cast<int64_t>(seconds / 86400));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

std::string format_rfc3339_day(int64_t day) {
  // Days before 1970 are real dates (a note stamped [1969-07-20]); only the
  // years RFC 3339 cannot write are held to its range.
  const int64_t first = days_from_civil(CivilDate{0, 1, 1});
  const int64_t last = days_from_civil(CivilDate{9999, 12, 31});
  // Clamping the day number before converting also keeps the addition in civil_from_days from
  // overflowing on extreme input.
  const CivilDate date = civil_from_days(std::clamp(day, first, last));
  return fmt::format("{:04}-{:02}-{:02}T00:00:00Z", date.year, date.month, date.day);
}

std::optional<CivilDate> parse_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(text[i])) return std::nullopt;
  CivilDate date;
  date.year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  // The digit loop has already passed these positions, so two_digits has a value here.
  date.month = *two_digits(text, 5);
  date.day = *two_digits(text, 8);
  if (date.year < 1900 || date.year > 2100 || !is_valid_date(date.year, date.month, date.day))
    return std::nullopt;
  return date;
}

std::optional<uint64_t> parse_date_or_rfc3339(std::string_view text) {
  text = trim_unicode_space(text);
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;

  const auto as_instant = [](int64_t ms) -> uint64_t { return ms > 0 ? static_cast<uint64_t>(ms) : 0; };
  // Tested only later, in both branches; substr accepts a text shorter than 10 bytes.
  const auto date = parse_calendar_date(text.substr(0, 10));
  if (text.size() == 10) {
    if (!date) return std::nullopt;
    return as_instant(days_from_civil(*date) * kMsPerDay);
  }

  // At least 20 bytes also makes text[19], read below, valid.
  if (text.size() < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  const auto hours = two_digits(text, 11);
  const auto minutes = two_digits(text, 14);
  auto seconds = two_digits(text, 17);
  if (!hours || !minutes || !seconds || *hours >= 24 || *minutes >= 60 || *seconds >= 61) return std::nullopt;
  if (*seconds == 60) seconds = 59;

  size_t pos = 19;
  int64_t fraction_ms = 0;
  if (text[pos] == '.') {
    size_t end = pos + 1;
    while (end < text.size() && is_digit(text[end])) ++end;
    const size_t count = end - (pos + 1);
    if (count < 1 || count > 9) return std::nullopt;
    // Reads exactly three digits, with zeros for those not given: .5 becomes 500 and .1239 becomes
    // 123.
    for (size_t i = 0; i < 3; ++i)
      fraction_ms = fraction_ms * 10 + (i < count ? text[pos + 1 + i] - '0' : 0);
    pos = end;
  }

  int64_t offset_ms = 0;
  const std::string_view zone = text.substr(pos);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const auto off_hours = two_digits(zone, 1);
    const auto off_minutes = two_digits(zone, 4);
    if (!off_hours || !off_minutes || *off_hours >= 24 || *off_minutes >= 60) return std::nullopt;
    offset_ms = (static_cast<int64_t>(*off_hours) * 60 + *off_minutes) * 60'000;
    // Local time minus a positive offset is UTC.
    if (zone[0] == '+') offset_ms = -offset_ms;
  }

  if (!date) return std::nullopt;
  const int64_t time_ms = (static_cast<int64_t>(*hours) * 3600 + *minutes * 60 + *seconds) * 1000;
  // 2024-01-01T00:30:00+02:00 has an offset of -7200000 here, so it lands on 2023-12-31 at 22:30
  // UTC.
  return as_instant(days_from_civil(*date) * kMsPerDay + time_ms + fraction_ms + offset_ms);
}

}  // namespace tq::base
