/*
 * Pins down the conversions between Unix milliseconds, day numbers counted from 1970-01-01, civil
 * dates and RFC 3339 text. The formatters give a date even for huge counts, while the parsers
 * answer nullopt for text they refuse. The round trip checks the two calendar conversions against
 * each other, and the fixed dates beside it catch an error that both might share. Apart from the
 * clock test, the expected values are UTC constants, so a dependence on the local time zone would
 * show.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tq::base {
namespace {

TEST(Time, FormatsWholeSecondsInUtc) {
  // Part seconds are cut off, not rounded: 999 ms is still second 0. Years beyond 9999 simply gain
  // digits in this formatter.
  const struct {
    uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {1709596800500, "2024-03-05T00:00:00Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {4107542399999, "2100-02-28T23:59:59Z"},
      {1469918176385, "2016-07-30T22:36:16Z"},
      {253402300799000, "9999-12-31T23:59:59Z"},
      {253402300800000, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_ms(c.ms), c.text) << c.ms;
  // The largest count still gives a date, not garbage.
  EXPECT_EQ(format_rfc3339_ms(UINT64_MAX), "584556019-04-03T14:25:51Z");

  EXPECT_EQ(format_rfc3339_day(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_day(-5), "1969-12-27T00:00:00Z");
  EXPECT_EQ(format_rfc3339_day(-165), "1969-07-20T00:00:00Z");
  // Day numbers far out of range stop at the years 0000 and 9999, unlike the millisecond form
  // above.
  EXPECT_EQ(format_rfc3339_day(INT64_MIN / 2), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_day(INT64_MAX / 2), "9999-12-31T00:00:00Z");
  EXPECT_EQ(format_rfc3339_day(19787), "2024-03-05T00:00:00Z");
}

TEST(Time, CalendarConversionsRoundTrip) {
  // 800,000 days reach about 2,190 years either way, so years before 0 are included. The step of
  // 37 is longer than a month, so successive samples fall in different months.
  for (int64_t day = -800'000; day <= 800'000; day += 37) {
    const CivilDate date = civil_from_days(day);
    ASSERT_TRUE(is_valid_date(date.year, date.month, date.day)) << day;
    ASSERT_EQ(days_from_civil(date), day);
  }
  EXPECT_EQ(days_from_civil({1970, 1, 1}), 0);
  EXPECT_EQ(days_from_civil({1969, 12, 31}), -1);
  EXPECT_EQ(days_from_civil({2024, 3, 5}), 19787);
  EXPECT_TRUE(is_valid_date(2024, 2, 29));
  EXPECT_TRUE(is_valid_date(2000, 2, 29));
  EXPECT_FALSE(is_valid_date(1900, 2, 29));
  EXPECT_FALSE(is_valid_date(2023, 2, 29));
  EXPECT_FALSE(is_valid_date(2024, 4, 31));
  EXPECT_FALSE(is_valid_date(2024, 13, 1));
  EXPECT_FALSE(is_valid_date(2024, 1, 0));
}

TEST(Time, NowIsTheSystemClock) {
  // This clock must be read before now_unix_ms(), because the check below expects the second
  // reading to be no smaller.
  const auto system_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const uint64_t now = now_unix_ms();
  EXPECT_GE(now, static_cast<uint64_t>(system_ms));
  EXPECT_GT(now, 1'600'000'000'000u);
}

TEST(Time, CalendarDate) {
  EXPECT_EQ(parse_calendar_date("2024-03-05"), (CivilDate{2024, 3, 5}));
  EXPECT_EQ(parse_calendar_date("2024-02-29"), (CivilDate{2024, 2, 29}));
  // 1899-12-31 and 2101-01-01 are real days refused for their year alone. The last text opens with
  // a full-width digit.
  for (const char* bad : {"2023-02-29", "2024-13-01", "1899-12-31", "2101-01-01", "2024-3-5", " 2024-03-05",
                          "2024-03-05 ", "2024/03/05", "20240305", "2024-00-10", "2024-01-00", "２024-03-05"}) {
    EXPECT_EQ(parse_calendar_date(bad), std::nullopt) << bad;
  }
}

TEST(Time, DateParameter) {
  const struct {
    const char* text;
    // nullopt means refused, which is not the same as 0: times before 1970 are clamped to 0. An
    // offset is subtracted, so midnight at +01:00 is 3,600,000 ms before midnight UTC, which gives
    // 1709593200000.
    std::optional<uint64_t> ms;
  } cases[] = {
      {"2024-03-05", 1709596800000},
      {"  2024-03-05\n", 1709596800000},
      {"2024-03-05T00:00:00Z", 1709596800000},
      {"2024-03-05T00:00:00+01:00", 1709593200000},
      {"2024-03-05T00:00:00-01:30", 1709602200000},
      {"2024-03-05T00:00:00.5Z", 1709596800500},
      {"2024-03-05T00:00:00.123456Z", 1709596800123},
      {"2024-03-05T00:00:00.123456789Z", 1709596800123},
      {"2024-03-05T23:59:60Z", 1709683199000},  // a leap second reads as :59
      {"2024-03-05T14:30:00Z", 1709649000000},
      {"1969-12-31", 0},
      {"1970-01-01T00:30:00+01:00", 0},
      {"2024-03-05t00:00:00Z", std::nullopt},
      {"2024-03-05 00:00:00Z", std::nullopt},
      {"2024-03-05T00:00:00", std::nullopt},
      {"2024-03-05T00:00:00.Z", std::nullopt},
      {"2024-03-05T00:00:00.1234567890Z", std::nullopt},
      {"2024-03-05T00:00:00z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T00:60:00Z", std::nullopt},
      {"2024-03-05T00:00:61Z", std::nullopt},
      {"2024-03-05T00:00:00+24:00", std::nullopt},
      {"2024-03-05T00:00:00+01:60", std::nullopt},
      {"2024-03-05T00:00:00+0100", std::nullopt},
      {"2024-03-05T00:00:00+01:00Z", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-03-05T0:00:00Z", std::nullopt},
      {"2024-03-05T00:00:00Z\u00e9", std::nullopt},
      {"2024-03-0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_or_rfc3339(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace tq::base
