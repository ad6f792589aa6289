// The dates of the Grok and Claude chat exports: a strict reader of one
// ISO-8601-like date-time text, and the reader of any JSON value of the Grok
// export (text, number, or a Mongo-style {"$date": ...} object). Neither
// gives a time at or before the Unix epoch. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tq::sources {

// Unix milliseconds (> 0) of "YYYY-MM-DD[(T| )HH:MM[:SS[.fff...]]][Z|±HH:MM]".
std::optional<int64_t> parse_export_timestamp(std::string_view text);
// Unix milliseconds of a Grok export value; numbers below 1e11 count as
// seconds, up to 1e14 as milliseconds.
std::optional<uint64_t> mongo_date_millis(const nlohmann::ordered_json& value);
// The decimal number written by text[start, end): digits only, in range.
std::optional<int64_t> parse_ascii_digits(std::string_view text, size_t start, size_t end);

}  // namespace tq::sources
