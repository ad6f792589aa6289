/*
 * Turns written dates and relative time phrases into day numbers counted from 1970-01-01, and uses
 * them to promote one search result. Written dates pass through ascii_tokens and
 * classify_date_token into parse_loose_date, on which both the bracketed stamp and the as_of
 * parser build. Query phrases take another path: query_words splits by Unicode rules, and
 * parse_relative_date_phrase turns the words into an inclusive day range. apply_query_date_slot
 * compares candidates' days with that range and hands the first match from the pool to
 * slot_into_top_five. No state is kept between calls.
 */
#include "engine/recall_dates.h"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/text.h"
#include "ranking/float_order.h"

namespace tq::engine {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The views point into the caller's text, so they last only as long as it does. Bytes outside
// ASCII act as separators, like punctuation: "5 March, 2024" gives "5", "March" and "2024".
std::vector<std::string_view> ascii_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_ascii_alnum(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && is_ascii_alnum(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The year bound comes on top of the calendar check, so a real day in 1899 or 2101 yields nothing,
// just as 30 February does.
std::optional<CivilDate> checked_date(uint32_t year, uint32_t month, uint32_t day) {
  if (year < 1900 || year > 2100) return std::nullopt;
  if (!base::is_valid_date(year, month, day)) return std::nullopt;
  return CivilDate{static_cast<int64_t>(year), month, day};
}

bool date_less(const CivilDate& a, const CivilDate& b) {
  if (a.year != b.year) return a.year < b.year;
  if (a.month != b.month) return a.month < b.month;
  return a.day < b.day;
}

// Unicode-lowercased words of alphanumeric characters.
std::vector<std::string> query_words(std::string_view query) {
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(query.data(), static_cast<int32_t>(query.size())));
  // The root locale keeps the result independent of the machine's settings. Under Turkish rules
  // the "I" in "FRIDAY" would become a dotless letter and the weekday would no longer match.
  s.toLower(icu::Locale::getRoot());
  std::vector<std::string> words;
  std::string current;
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    // Characters above U+FFFF take two UTF-16 units, so the index can't simply go up by one.
    i += U16_LENGTH(c);
    // Letters and numbers of every kind (u_isalnum would take decimal digits only).
    if (u_isalpha(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0) {
      base::append_utf8(current, static_cast<char32_t>(c));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::optional<int> weekday_number(std::string_view word) {
  static constexpr std::array<std::string_view, 7> kDays = {"sunday",   "monday", "tuesday", "wednesday",
                                                            "thursday", "friday", "saturday"};
  for (size_t i = 0; i < kDays.size(); ++i)
    if (word == kDays[i]) return static_cast<int>(i);
  return std::nullopt;
}

// Expects a lowercased word, as query_words delivers. Accepts "a" and "an", the words one to
// twelve, and digits from 1 to 60; leading zeros are harmless, so "07" is 7.
std::optional<int64_t> count_word(std::string_view word) {
  if (word == "a" || word == "an") return 1;
  static constexpr std::array<std::string_view, 12> kNumbers = {"one", "two",   "three", "four",   "five",  "six",
                                                                "seven", "eight", "nine", "ten", "eleven", "twelve"};
  for (size_t i = 0; i < kNumbers.size(); ++i)
    if (word == kNumbers[i]) return static_cast<int64_t>(i + 1);
  if (word.empty() || !std::all_of(word.begin(), word.end(), is_digit)) return std::nullopt;
  int64_t value = 0;
  for (char c : word) {
    value = value * 10 + (c - '0');
    // Checked after every digit, so a long run of digits stops here before the value could
    // overflow.
    if (value > 60) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

CivilDate today_utc() { return base::civil_from_days(static_cast<int64_t>(base::now_unix_ms() / kMsPerDay)); }

}  // namespace

DateToken classify_date_token(std::string_view token) {
  DateToken out;
  if (!token.empty() && std::all_of(token.begin(), token.end(), is_digit)) {
    // No date part has more than four digits, so longer runs stay Other. The limit also keeps the
    // sum below well inside 32 bits.
    if (token.size() > 4) return out;
    uint32_t value = 0;
    for (char c : token) value = value * 10 + static_cast<uint32_t>(c - '0');
    // The digit count travels with the value because parse_loose_date tells a day from a year by
    // it: "5" and "05" can be days, "2024" a year.
    return DateToken{DateToken::Kind::Number, value, static_cast<uint32_t>(token.size())};
  }
  static constexpr std::array<std::string_view, 12> kShort = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  // May has no longer form, so its slot is empty and the test below skips it. A word such as
  // "maybe" shares the prefix but is not a month.
  static constexpr std::array<std::string_view, 12> kLong = {"january", "february", "march",     "april",
                                                             "",        "june",     "july",      "august",
                                                             "september", "october", "november", "december"};
  const std::string lower = base::ascii_lower(token);
  for (size_t i = 0; i < kShort.size(); ++i) {
    if (lower.size() < 4) {
      if (lower == kShort[i]) return DateToken{DateToken::Kind::Month, static_cast<uint32_t>(i + 1), 0};
    } else if (lower.compare(0, 3, kShort[i]) == 0) {
      if ((!kLong[i].empty() && lower == kLong[i]) || lower == "sept")
        return DateToken{DateToken::Kind::Month, static_cast<uint32_t>(i + 1), 0};
    }
  }
  return out;
}

// Slides a window of three tokens over the text and keeps each window that forms a valid date.
// "March 5, 2024", "5 March 2024" and "2024-03-05" all give the same day. An all-number date with
// the year last, such as 03/05/2024, is not taken, since its day and month could be either way
// round.
std::vector<CivilDate> parse_loose_date(std::string_view text) {
  const std::vector<std::string_view> tokens = ascii_tokens(text);
  std::vector<DateToken> kinds;
  kinds.reserve(tokens.size());
  for (std::string_view t : tokens) kinds.push_back(classify_date_token(t));
  using K = DateToken::Kind;
  std::vector<CivilDate> dates;
  for (size_t i = 0; i + 2 < kinds.size(); ++i) {
    const DateToken& a = kinds[i];
    const DateToken& b = kinds[i + 1];
    const DateToken& c = kinds[i + 2];
    std::optional<CivilDate> date;
    const auto is_day = [&](const DateToken& t) { return t.kind == K::Number && (t.digits == 1 || t.digits == 2); };
    const auto is_year = [&](const DateToken& t) { return t.kind == K::Number && t.digits == 4; };
    if (a.kind == K::Month && is_day(b) && is_year(c)) {
      date = checked_date(c.value, a.value, b.value);
    } else if (is_day(a) && b.kind == K::Month && is_year(c)) {
      date = checked_date(c.value, b.value, a.value);
    } else if (is_year(a) && b.kind == K::Number && c.kind == K::Number) {
      if (b.value >= 1 && b.value <= 12) date = checked_date(a.value, b.value, c.value);
    }
    if (date) dates.push_back(*date);
  }
  // Sorting puts equal dates side by side, which std::unique needs, and makes the front element
  // the earliest date, which parse_bracketed_date relies on.
  std::sort(dates.begin(), dates.end(), date_less);
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  return dates;
}

std::optional<int64_t> parse_bracketed_date(std::string_view text) {
  // Only the leading white space goes; the end of the text is kept.
  const std::string_view trimmed_both = base::trim_unicode_space(text);
  // The offset comes from pointer subtraction, which holds only because the trimmed view lies
  // inside text. Text of nothing but white space is handled apart and is removed whole.
  const size_t lead = trimmed_both.empty() ? text.size() : static_cast<size_t>(trimmed_both.data() - text.data());
  text.remove_prefix(lead);
  if (text.empty() || text.front() != '[') return std::nullopt;
  const size_t close = text.find(']', 1);
  // The search for the bracket began at 1, so close - 1 can't wrap below zero. It is the length
  // between the brackets, at most 80 bytes.
  if (close == std::string_view::npos || close - 1 > 80) return std::nullopt;
  const std::vector<CivilDate> dates = parse_loose_date(text.substr(1, close - 1));
  if (dates.empty()) return std::nullopt;
  return base::days_from_civil(dates.front());
}

Result<CivilDate, std::string> parse_as_of_date(std::string_view text) {
  const auto fail = [&] {
    return make_err("as_of must be a calendar date in YYYY-MM-DD form, got \"" + std::string(text) + "\"");
  };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return fail();
  for (size_t i = 0; i < 10; ++i)
    if (i != 4 && i != 7 && !is_digit(text[i])) return fail();
  // The shape check above has left only digits here, so std::stoul can't throw.
  const uint32_t year = static_cast<uint32_t>(std::stoul(std::string(text.substr(0, 4))));
  const uint32_t month = static_cast<uint32_t>((text[5] - '0') * 10 + (text[6] - '0'));
  const uint32_t day = static_cast<uint32_t>((text[8] - '0') * 10 + (text[9] - '0'));
  // The loose parser supplies the calendar and year-range checks. For "2026-02-30" it finds
  // nothing, so a well-shaped but impossible date still fails.
  const std::vector<CivilDate> found = parse_loose_date(text);
  const CivilDate wanted{static_cast<int64_t>(year), month, day};
  if (found.size() != 1 || !(found.front() == wanted)) return fail();
  return wanted;
}

uint64_t date_to_epoch_ms(const CivilDate& date) {
  // The result is unsigned, so days before 1970 become 0 instead of wrapping to a huge number.
  // 1970-01-02 gives 86,400,000.
  const int64_t ms = base::days_from_civil(date) * kMsPerDay;
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

Result<uint64_t, std::string> parse_date_filter(std::string_view field_name, std::string_view text) {
  if (auto instant = base::parse_date_or_rfc3339(text)) return *instant;
  return make_err(std::string(field_name) +
                  " must be a date (YYYY-MM-DD, taken as midnight UTC) or an RFC 3339 timestamp such as "
                  "2026-10-20T14:30:00Z, got " +
                  base::debug_quoted(text) + "; next: fix the value or omit the field");
}

// Scans from left to right and returns at the first phrase it recognizes, so later ones have no
// effect. An unknown phrase such as "3 years ago" doesn't stop the scan.
std::optional<DayRange> parse_relative_date_phrase(std::string_view query, const CivilDate& today) {
  const std::vector<std::string> words = query_words(query);
  const int64_t t = base::days_from_civil(today);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "yesterday") return DayRange{t - 1, t - 1};
    if (w == "last" && i + 1 < words.size()) {
      const std::string& next = words[i + 1];
      // Seven days that end a week before today: for day 20000 the range is 19987 to 19993.
      if (next == "week") return DayRange{t - 13, t - 7};
      if (auto wanted = weekday_number(next)) {
        // 1970-01-01 was a Thursday (4), counting Sunday as 0.
        const int64_t today_weekday = ((t % 7) + 7 + 4) % 7;
        int64_t back = ((today_weekday - *wanted) % 7 + 7) % 7;
        // Naming today's own weekday means the one a week ago. On Friday, day 20000, "last friday"
        // is 19993, while "last monday" goes back 4 days to 19996.
        if (back == 0) back = 7;
        return DayRange{t - back, t - back};
      }
    }
    if (i + 2 < words.size() && words[i + 2] == "ago") {
      if (auto n = count_word(w)) {
        std::string_view unit = words[i + 1];
        while (!unit.empty() && unit.back() == 's') unit.remove_suffix(1);
        // The margin widens with the unit: one day, three days or a week on either side. From day
        // 20000, "2 days ago" covers 19997 to 19999, "3 weeks ago" 19976 to 19982, and "a month
        // ago", counted as 30 days, 19963 to 19977.
        if (unit == "day") return DayRange{t - *n - 1, t - *n + 1};
        if (unit == "week") return DayRange{t - 7 * *n - 3, t - 7 * *n + 3};
        if (unit == "month") return DayRange{t - 30 * *n - 7, t - 30 * *n + 7};
      }
    }
  }
  return std::nullopt;
}

// Gives up the entry with the largest distance among the first five to make room for the
// candidate. The length of result stays the same on both paths below.
void slot_into_top_five(std::vector<ranking::RecallCandidate>& result, const ranking::RecallCandidate& candidate) {
  if (result.empty()) return;
  const size_t top = std::min<size_t>(5, result.size());
  size_t chosen = 0;
  for (size_t i = 1; i < top; ++i) {
    // Replaces the choice on equality too, so the later of two equal distances goes. With 0.1,
    // 0.2, 0.5, 0.3, 0.5 the choice is index 4, not 2.
    if (!ranking::total_less(result[i].distance, result[chosen].distance)) chosen = i;
  }
  for (size_t i = 0; i < result.size(); ++i) {
    if (result[i].key == candidate.key) {
      // A candidate already further down trades places with the chosen entry, which avoids a
      // duplicate key and keeps the displaced result in the list.
      std::swap(result[i], result[chosen]);
      return;
    }
  }
  result.erase(result.begin() + static_cast<std::ptrdiff_t>(chosen));
  // The new candidate takes fifth place whichever entry was removed, so the remaining leaders keep
  // their order ahead of it.
  const size_t at = std::min<size_t>(4, result.size());
  result.insert(result.begin() + static_cast<std::ptrdiff_t>(at), candidate);
}

bool apply_query_date_slot(std::vector<ranking::RecallCandidate>& result,
                           const std::vector<ranking::RecallCandidate>& pool, uint64_t k, std::string_view query,
                           const DateSlotSettings& settings, const MemoryDayFn& memory_day) {
  // The loops below index the first five results directly, so the size check must come before
  // them.
  if (k < 5 || !settings.enabled || result.size() < 5) return false;
  const CivilDate today = settings.today_override.value_or(today_utc());
  const std::optional<DayRange> range = parse_relative_date_phrase(query, today);
  if (!range) return false;
  // The caller's function has priority; the creation time is only the fallback, with 0 read as
  // unknown. The function is tested first because calling an empty std::function throws.
  const auto day_of = [&](const ranking::RecallCandidate& c) -> std::optional<int64_t> {
    if (memory_day) {
      if (auto day = memory_day(c)) return day;
    }
    if (c.created_unix_ms != 0) return static_cast<int64_t>(c.created_unix_ms / kMsPerDay);
    return std::nullopt;
  };
  // One result from the asked time among the first five is enough, and the order is then left
  // alone.
  for (size_t i = 0; i < 5; ++i) {
    if (auto day = day_of(result[i]); day && range->contains(*day)) return false;
  }
  // Takes the first candidate in pool order whose day fits, without comparing distances, so the
  // order of the pool decides. If none fits, result stays untouched.
  for (const ranking::RecallCandidate& c : pool) {
    bool in_top = false;
    for (size_t i = 0; i < 5; ++i) in_top = in_top || result[i].key == c.key;
    if (in_top) continue;
    if (auto day = day_of(c); day && range->contains(*day)) {
      slot_into_top_five(result, c);
      return true;
    }
  }
  return false;
}

}  // namespace tq::engine
