// Dates in recall: calendar dates written in a memory's text, the date stamp
// at the start of a text, the `as_of` and created_after/created_before
// parameter values, relative phrases in a query ("yesterday", "3 weeks
// ago"), and the date slot that gives a query naming a time one result from
// that time among its first five. UTC, proleptic Gregorian, years 1900 to
// 2100. Pure apart from reading the clock; touches no store data itself (the
// date slot asks the caller's memory-day function).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "ranking/recall_candidate.h"

namespace tq::engine {

using base::CivilDate;

struct DateToken {
  enum class Kind : uint8_t { Number, Month, Other };
  Kind kind = Kind::Other;
  uint32_t value = 0;
  uint32_t digits = 0;
};

struct DayRange {
  int64_t first = 0;
  int64_t last = 0;  // inclusive
  bool contains(int64_t day) const { return day >= first && day <= last; }
  bool operator==(const DayRange&) const = default;
};

DateToken classify_date_token(std::string_view token);
// Every date written in the text, ascending, without repeats.
std::vector<CivilDate> parse_loose_date(std::string_view text);
// The day number of a "[...]" date stamp that opens the text.
std::optional<int64_t> parse_bracketed_date(std::string_view text);
// Exactly "YYYY-MM-DD", untrimmed; the error text is the tool's message.
Result<CivilDate, std::string> parse_as_of_date(std::string_view text);
// A calendar date (midnight UTC) or an RFC 3339 timestamp, in Unix ms.
Result<uint64_t, std::string> parse_date_filter(std::string_view field_name, std::string_view text);
uint64_t date_to_epoch_ms(const CivilDate& date);
// The day range of the query's first relative phrase.
std::optional<DayRange> parse_relative_date_phrase(std::string_view query, const CivilDate& today);

// What the date slot needs of recall's settings for one call.
struct DateSlotSettings {
  bool enabled = true;
  std::optional<CivilDate> today_override;  // the request's as_of
};

// A candidate's content day, when the store can tell it.
using MemoryDayFn = std::function<std::optional<int64_t>(const ranking::RecallCandidate&)>;

// Puts a candidate from the queried time among the first five of `result`
// when none is there; true when the result changed.
bool apply_query_date_slot(std::vector<ranking::RecallCandidate>& result,
                           const std::vector<ranking::RecallCandidate>& pool, uint64_t k, std::string_view query,
                           const DateSlotSettings& settings, const MemoryDayFn& memory_day);
void slot_into_top_five(std::vector<ranking::RecallCandidate>& result, const ranking::RecallCandidate& candidate);

}  // namespace tq::engine
