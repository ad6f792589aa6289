/*
 * Turns the dates found in chat exports into Unix milliseconds and gives nothing for a value that
 * is malformed or out of range. Text goes first through the strict date-time parser and is read as
 * a plain number when that refuses it. JSON objects are unwrapped by recursion until a text or
 * number is reached. No state is kept, so calls may come in any order.
 */
#include "sources/export_time.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/text.h"
#include "base/time.h"

namespace tq::sources {

namespace {
// UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 exactly when a
// cut here would split a character.
bool is_boundary(std::string_view text, size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// An empty range and an end past the text are refused, so callers may pass fixed positions without
// checking the length first.
std::optional<int64_t> parse_ascii_digits(std::string_view text, size_t start, size_t end) {
  if (start >= end || end > text.size() || !is_boundary(text, start) || !is_boundary(text, end)) return std::nullopt;
  int64_t value = 0;
  for (size_t i = start; i < end; ++i) {
    if (!digit(text[i])) return std::nullopt;
    const int d = text[i] - '0';
    // Tests before multiplying, so the product cannot overflow: after 922337203685477580 a 7 still
    // fits, an 8 is refused.
    if (value > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<int64_t> parse_export_timestamp(std::string_view raw) {
  const std::string_view t = base::trim_unicode_space(raw);
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  // The three dereferences below rely on this check: with digits in place, parse_ascii_digits
  // cannot come back empty.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!digit(t[i])) return std::nullopt;
  }
  const int64_t year = *parse_ascii_digits(t, 0, 4);
  const int64_t month = *parse_ascii_digits(t, 5, 7);
  const int64_t day = *parse_ascii_digits(t, 8, 10);
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  int64_t hours = 0, minutes = 0, seconds = 0, millis = 0, offset_minutes = 0;
  if (t.size() > 10) {
    if (t[10] != ' ' && t[10] != 'T' && t[10] != 't') return std::nullopt;
    auto h = parse_ascii_digits(t, 11, 13);
    if (!h || t.size() <= 13 || t[13] != ':') return std::nullopt;
    auto m = parse_ascii_digits(t, 14, 16);
    if (!m) return std::nullopt;
    hours = *h;
    minutes = *m;
    size_t rest = 16;
    bool have_seconds = false;
    if (t.size() > 16 && t[16] == ':') {
      auto s = parse_ascii_digits(t, 17, 19);
      if (!s) return std::nullopt;
      seconds = *s;
      have_seconds = true;
      rest = 19;
    }
    if (have_seconds && t.size() > 19 && t[19] == '.') {
      size_t end = 20;
      while (end < t.size() && digit(t[end])) ++end;
      if (end == 20) return std::nullopt;
      // Padding then cutting to three digits gives milliseconds: ".5" becomes "5000" and then 500,
      // while ".123456" is truncated to 123.
      std::string run(t.substr(20, end - 20));
      run += "000";
      millis = std::stoll(run.substr(0, 3));
      rest = end;
    }
    // Second 60 is let through for leap seconds and simply runs on into the next minute.
    if (hours > 23 || minutes > 59 || seconds > 60) return std::nullopt;
    const std::string_view zone = t.substr(rest);
    if (zone.empty() || zone == "Z" || zone == "z") {
      offset_minutes = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
      for (char c : zone) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      }
      auto hh = parse_ascii_digits(zone, 1, 3);
      auto mm = parse_ascii_digits(zone, 4, 6);
      if (!hh || !mm) return std::nullopt;
      // The sign is inverted because the offset is added to local time to reach UTC: 10:00 at
      // "+02:00" adds -120 minutes and gives 08:00.
      offset_minutes = (*hh * 60 + *mm) * (zone[0] == '+' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  // The day enters linearly: a day past the month's end runs on into the next.
  const int64_t days =
      base::days_from_civil(base::CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)});
  int64_t total = 0;
  if (__builtin_mul_overflow(days, int64_t{86400}, &total)) return std::nullopt;
  const int64_t within = hours * 3600 + minutes * 60 + seconds + offset_minutes * 60;
  if (__builtin_add_overflow(total, within, &total)) return std::nullopt;
  int64_t ms = 0;
  if (__builtin_mul_overflow(total, int64_t{1000}, &ms) || __builtin_add_overflow(ms, millis, &ms)) return std::nullopt;
  if (ms <= 0) return std::nullopt;
  return ms;
}

namespace {

// 1700000000 is below 1e11 and becomes 1700000000000. Scaling comes before the cast, so
// 1700000000.5 keeps its half second. The range check also keeps the cast to an integer defined.
std::optional<uint64_t> millis_from_number(double x) {
  if (!std::isfinite(x) || x <= 0 || x >= 1e14) return std::nullopt;
  if (x < 1e11) x *= 1000;
  return static_cast<uint64_t>(x);
}

}  // namespace

// For {"$date": {"$numberLong": "1700000000000"}} the inner text is no date, so it is parsed as a
// number and kept as milliseconds.
std::optional<uint64_t> mongo_date_millis(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    const auto date = value.find("$date");
    if (date == value.end()) return std::nullopt;
    if (date->is_object()) {
      const auto number = date->find("$numberLong");
      if (number == date->end()) return std::nullopt;
      return mongo_date_millis(*number);
    }
    return mongo_date_millis(*date);
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (auto ms = parse_export_timestamp(text)) return static_cast<uint64_t>(*ms);
    const std::string_view trimmed = base::trim_unicode_space(text);
    if (trimmed.empty()) return std::nullopt;
    // std::from_chars takes no leading "+", which the usual syntax allows.
    std::string_view digits = trimmed;
    if (digits.front() == '+') digits.remove_prefix(1);
    double x = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
    // The number must use up the whole text, so "12abc" is refused.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return millis_from_number(x);
  }
  if (value.is_number()) return millis_from_number(value.get<double>());
  return std::nullopt;
}

}  // namespace tq::sources
