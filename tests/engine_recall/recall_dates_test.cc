// Dates in recall, as tables of the written examples: dates found in text,
// date stamps, as_of and filter values, relative phrases, and the date slot.
#include <gtest/gtest.h>

#include "engine/recall_dates.h"

namespace tq::engine {
namespace {

CivilDate d(int64_t y, unsigned m, unsigned day) { return CivilDate{y, m, day}; }
// Days are counted from 1970-01-01, so 2024-03-05 is day 19787.
int64_t day_of(int64_t y, unsigned m, unsigned day) { return base::days_from_civil(d(y, m, day)); }

TEST(RecallDatesTest, LooseDates) {
  struct Case {
    const char* text;
    std::vector<CivilDate> dates;
  };
  // Dates come back in ascending order without duplicates: two spellings of 5 March 2024 give one
  // entry, and 2023-01-02 moves ahead of the date the text names first. A month name must be a
  // whole known form in either case, so "Mays" yields nothing, and neither does a day written
  // "5th".
  const std::vector<Case> cases = {
      {"2024-02-29", {d(2024, 2, 29)}},
      {"2023-02-29", {}},
      {"2024-13-01", {}},
      {"1899-12-31", {}},
      {"2101-01-01", {}},
      {"20240305", {}},
      {"Met on 5 March 2024 and again March 5, 2024", {d(2024, 3, 5)}},
      {"2024-03-05 and 2023-01-02", {d(2023, 1, 2), d(2024, 3, 5)}},
      {"Sept 9 2024", {d(2024, 9, 9)}},
      {"SEPTEMBER 9 2024", {d(2024, 9, 9)}},
      {"Sep. 9 2024", {d(2024, 9, 9)}},
      {"Mays 9 2024", {}},
      {"May 9 2024", {d(2024, 5, 9)}},
      {"5th March 2024", {}},
      {"mar 05 2024", {d(2024, 3, 5)}},
      {"2024/3/5", {d(2024, 3, 5)}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_loose_date(c.text), c.dates) << c.text;
}

TEST(RecallDatesTest, BracketedStamps) {
  struct Case {
    std::string text;
    std::optional<int64_t> day;
  };
  // The bracket must come first, after blanks at most, and must be closed. Only a limited stretch
  // of it is searched: 70 letters push a date out of reach, while 70 blanks after the date do no
  // harm. The literals 19782 and 19787 check the day count without going through day_of.
  const std::vector<Case> cases = {
      {"[2024-03-05] note", day_of(2024, 3, 5)},
      {"  [Mar 5 2024 09:00] x", day_of(2024, 3, 5)},
      {"[2024-03-05 14:30] standup notes", day_of(2024, 3, 5)},
      {"[" + std::string(70, 'x') + " 2024-03-05 ]", std::nullopt},
      {"[2024-03-05" + std::string(70, ' ') + "]", day_of(2024, 3, 5)},
      {"note [2024-03-05]", std::nullopt},
      {"[2024-02-29]", 19782},
      {"[Mar 5, 2024]", 19787},
      {"[2024-02-30]", std::nullopt},
      {"[1899-12-31]", std::nullopt},
      {"[2024-03-05", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bracketed_date(c.text), c.day) << c.text;
}

TEST(RecallDatesTest, AsOfValues) {
  ASSERT_TRUE(parse_as_of_date("2024-03-05").ok());
  EXPECT_EQ(parse_as_of_date("2024-03-05").value(), d(2024, 3, 5));
  // Unlike the loose parser, this one does not trim and wants two-digit months and days. The right
  // shape is not enough either: 2024-02-30 does not exist.
  for (const char* bad : {" 2024-03-05", "2024-3-5", "2024-02-30", "1899-01-01", "2024-03-05 "}) {
    auto r = parse_as_of_date(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("as_of must be a calendar date in YYYY-MM-DD form, got \"") + bad + "\"");
  }
}

TEST(RecallDatesTest, FilterValues) {
  struct Case {
    const char* text;
    std::optional<uint64_t> instant;
  };
  // Results are milliseconds since 1970 in UTC. Midnight at +01:00 is 23:00 UTC the day before,
  // hence 3600000 less than 1709596800000. A fraction of .123456 adds 123, second 60 counts as 59,
  // and a day before 1970 becomes 0 because the result is unsigned.
  const std::vector<Case> cases = {
      {"2024-03-05", 1709596800000ull},
      {" 2024-03-05 ", 1709596800000ull},
      {"2024-03-05T00:00:00+01:00", 1709593200000ull},
      {"2024-03-05T00:00:00.5Z", 1709596800500ull},
      {"2024-03-05T00:00:00.123456Z", 1709596800123ull},
      {"2024-03-05T00:00:60Z", 1709596859000ull},
      {"1969-12-31", 0},
      {"2024-03-05t00:00:00Z", std::nullopt},
      {"2024-03-05 00:00:00Z", std::nullopt},
      {"2024-03-05T00:00:00", std::nullopt},
      {"2024-03-05T00:00:00.Z", std::nullopt},
      {"2024-03-05T00:00:00.1234567890Z", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_date_filter("created_after", c.text);
    // This asks whether an instant is expected, not whether it is nonzero, so the 1969 row with
    // its 0 still takes the success branch.
    if (c.instant) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r.value(), *c.instant) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
  // The message opens with the field name passed in, and a quote inside the value is escaped.
  auto bad = parse_date_filter("created_before", "x\"y");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "created_before must be a date (YYYY-MM-DD, taken as midnight UTC) or an RFC 3339 timestamp such as "
            "2026-10-20T14:30:00Z, got \"x\\\"y\"; next: fix the value or omit the field");
}

TEST(RecallDatesTest, RelativePhrases) {
  const CivilDate today = d(2025, 6, 12);  // a Thursday
  const int64_t t = base::days_from_civil(today);
  struct Case {
    const char* query;
    std::optional<DayRange> range;
  };
  // Both ends of a range are included, and coarser units widen it: 1 day either side for days ago,
  // 3 for weeks, 7 for months. Two months count as 60 days, so the range is t - 67 to t - 53.
  // Today's own weekday means a week earlier, t - 7.
  const std::vector<Case> cases = {
      {"what did we decide last monday", DayRange{day_of(2025, 6, 9), day_of(2025, 6, 9)}},
      {"last thursday", DayRange{t - 7, t - 7}},
      {"notes from 2 weeks ago", DayRange{day_of(2025, 5, 26), day_of(2025, 6, 1)}},
      {"yesterday's call", DayRange{day_of(2025, 6, 11), day_of(2025, 6, 11)}},
      {"remind me what happened 3 days ago", DayRange{t - 4, t - 2}},
      {"last week's plan", DayRange{t - 13, t - 7}},
      {"last weeks", std::nullopt},
      {"0 days ago", std::nullopt},
      {"61 days ago", std::nullopt},
      {"060 days ago", DayRange{t - 61, t - 59}},
      {"two months ago", DayRange{t - 67, t - 53}},
      {"an hour ago", std::nullopt},
      {"YESTERDAY", DayRange{t - 1, t - 1}},
      {"nothing here", std::nullopt},
      {"3\u00BD days ago", std::nullopt},  // a vulgar fraction is a number: "3½" is one word
      {"x\u00B2yesterday", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_relative_date_phrase(c.query, today), c.range) << c.query;
}

ranking::RecallCandidate cand(uint8_t id, float distance, uint64_t day) {
  ranking::RecallCandidate c;
  c.key.bytes[15] = id;
  c.distance = distance;
  c.created_unix_ms = day * 86'400'000ull;
  return c;
}

// The six results are all 100 days old, so none matches "yesterday". The pool adds id 50, which
// does; at distance 0.9 it is farther than all six, so only its date can bring it in.
class DateSlotTest : public ::testing::Test {
 protected:
  const CivilDate today = d(2024, 1, 10);
  const uint64_t t = static_cast<uint64_t>(base::days_from_civil(today));
  DateSlotSettings settings{true, today};
  std::vector<ranking::RecallCandidate> result;
  std::vector<ranking::RecallCandidate> pool;

  void SetUp() override {
    for (uint8_t i = 0; i < 6; ++i) result.push_back(cand(i, 0.1f * (i + 1), t - 100));
    pool = result;
    pool.push_back(cand(50, 0.9f, t - 1));  // from yesterday
  }
};

TEST_F(DateSlotTest, AsOfDecidesYesterdayAndTheFarthestOfFiveMakesRoom) {
  ASSERT_TRUE(apply_query_date_slot(result, pool, 6, "what happened yesterday", settings, nullptr));
  // The slot replaces a candidate instead of adding one, so the size stays at 6.
  ASSERT_EQ(result.size(), 6u);
  EXPECT_EQ(result[4].key.bytes[15], 50);  // fifth place
  EXPECT_EQ(result[5].key.bytes[15], 5);   // the sixth kept its place
  for (const auto& c : result) EXPECT_NE(c.key.bytes[15], 4);  // the farthest of the five went
}

TEST_F(DateSlotTest, NothingChangesWhenItCannotOrNeedNot) {
  const auto before = result;
  // A limit of 4 leaves no fifth place to fill.
  EXPECT_FALSE(apply_query_date_slot(result, pool, 4, "yesterday", settings, nullptr));
  EXPECT_FALSE(apply_query_date_slot(result, pool, 6, "no phrase", settings, nullptr));
  DateSlotSettings off = settings;
  off.enabled = false;
  EXPECT_FALSE(apply_query_date_slot(result, pool, 6, "yesterday", off, nullptr));
  std::vector<ranking::RecallCandidate> four(result.begin(), result.begin() + 4);
  EXPECT_FALSE(apply_query_date_slot(four, pool, 6, "yesterday", settings, nullptr));
  auto fifth_in_range = result;
  // With id 4 dated yesterday, the first five already hold a match and id 50 is not needed.
  fifth_in_range[4].created_unix_ms = (t - 1) * 86'400'000ull;
  EXPECT_FALSE(apply_query_date_slot(fifth_in_range, pool, 6, "yesterday", settings, nullptr));
  for (size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i].key, before[i].key);
}

TEST_F(DateSlotTest, MemoryDayWinsOverCreationAndAQualifierFurtherDownIsSwapped) {
  // The sixth candidate's content is from yesterday although stored long ago.
  const MemoryDayFn day = [&](const ranking::RecallCandidate& c) -> std::optional<int64_t> {
    if (c.key.bytes[15] == 5) return static_cast<int64_t>(t - 1);
    return std::nullopt;
  };
  // The list is its own pool here, so the match is already in it: ids 4 and 5 trade places, and id
  // 4 is not dropped.
  ASSERT_TRUE(apply_query_date_slot(result, result, 6, "yesterday", settings, day));
  EXPECT_EQ(result[4].key.bytes[15], 5);
  EXPECT_EQ(result[5].key.bytes[15], 4);
}

}  // namespace
}  // namespace tq::engine
