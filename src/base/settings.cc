/*
 * Reads environment variables, either afresh or through a process-wide cache of first reads, and
 * turns the optional text into switches, weights, counts, integers or word matches. The parsers
 * take the value as an argument and never read the environment, so a caller first picks a reader
 * and then passes on its result. A value that is unset or malformed ends as the fallback, as
 * nullopt or, for switches, as on.
 */
#include "base/settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/text.h"

namespace tq::base {
namespace {

struct EnvCache {
  std::mutex mutex;
  // Holds nullopt for a name that was unset at its first read, so setting it later changes nothing
  // for cached readers. The transparent comparison allows lookup by string_view without building a
  // string.
  std::map<std::string, std::optional<std::string>, std::less<>> first_reads;
};

EnvCache& cache() {
  static EnvCache* c = new EnvCache;  // never destroyed: readers may run during exit
  return *c;
}

// Text that is not valid UTF-8 is reported just like an unset variable.
std::optional<std::string> only_text(std::optional<std::string> bytes) {
  if (bytes && !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// The result points into the argument's string, which must outlive it.
std::optional<std::string_view> trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return trim_unicode_space(*value);
}

// Refuses empty input, so "" and a lone "+" are not read as zero by the callers.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> env_bytes_now(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_bytes_once(std::string_view name) {
  EnvCache& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.first_reads.find(name);
  // The read happens under the lock, so threads racing for a new name all get the same first
  // value.
  if (it == c.first_reads.end()) it = c.first_reads.emplace(std::string(name), env_bytes_now(name)).first;
  return it->second;
}

std::optional<std::string> env_text_now(std::string_view name) { return only_text(env_bytes_now(name)); }

std::optional<std::string> env_text_once(std::string_view name) { return only_text(env_bytes_once(name)); }

void reset_env_cache_for_testing() {
  EnvCache& c = cache();
  std::lock_guard lock(c.mutex);
  c.first_reads.clear();
}

// Only "0" turns the switch off, with white space around it ignored; unset, empty, "00" and
// "false" all leave it on.
bool read_switch(const std::optional<std::string>& value) {
  const auto t = trimmed(value);
  return !(t && *t == "0");
}

// Compares without trimming, so " 0" leaves this switch on.
bool read_raw_switch(const std::optional<std::string>& value) { return !(value && *value == "0"); }

float read_weight(const std::optional<std::string>& value, float fallback) {
  auto t = trimmed(value);
  if (!t || t->empty()) return fallback;
  std::string_view s = *t;
  // from_chars takes no "+"; a sign after it ("+-1") stays refused.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return fallback;
  }
  float parsed = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed, std::chars_format::general);
  // Checked before the range error, because from_chars moves the end past a well-formed number
  // even when it does not fit; "1e99x" is refused here.
  if (end != s.data() + s.size()) return fallback;
  if (ec == std::errc::result_out_of_range) {
    // Too small for a float reads as zero, too large as infinity (refused).
    const std::string copy(s);
    // strtof needs a terminated string, which the view is not; "1e-60" becomes 0 and "1e60"
    // becomes infinity.
    parsed = std::strtof(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return fallback;
  }
  // from_chars also accepts "inf" and "nan", which are refused here together with negative
  // weights.
  if (!std::isfinite(parsed) || parsed < 0) return fallback;
  // Negative zero compares equal to zero, so "-0" comes back as plain 0.
  return parsed == 0 ? 0.0f : parsed;
}

std::optional<uint64_t> parse_count(const std::optional<std::string>& value) {
  auto t = trimmed(value);
  if (!t) return std::nullopt;
  std::string_view s = *t;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
  // The digits are already checked, so this catches overflow: 18446744073709551616, one past the
  // maximum, gives nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return parsed;
}

uint64_t read_count(const std::optional<std::string>& value, uint64_t fallback) {
  return parse_count(value).value_or(fallback);
}

uint64_t read_count_in_range(const std::optional<std::string>& value, uint64_t min, uint64_t max,
                             uint64_t fallback) {
  const auto parsed = parse_count(value);
  // Both bounds are inclusive, and a value outside them is not clamped: with 1 to 10, "11" gives
  // the fallback, which is itself not checked against the range.
  if (!parsed || *parsed < min || *parsed > max) return fallback;
  return *parsed;
}

std::optional<int64_t> parse_integer(const std::optional<std::string>& value) {
  auto t = trimmed(value);
  if (!t) return std::nullopt;
  std::string_view s = *t;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  // Parsed with its sign so that the most negative value fits.
  const std::string signed_digits = (negative ? "-" : "") + std::string(s);
  int64_t parsed = 0;
  const char* first = signed_digits.data();
  const char* last = first + signed_digits.size();
  const auto [end, ec] = std::from_chars(first, last, parsed);
  if (ec != std::errc() || end != last) return std::nullopt;
  return parsed;
}

bool read_token(const std::optional<std::string>& value, std::initializer_list<std::string_view> words,
                Trim trim, LetterCase letter_case) {
  // An unset value matches no word, not even an empty one in the list.
  if (!value) return false;
  const std::string_view s = trim == Trim::kWhiteSpace ? trim_unicode_space(*value) : std::string_view(*value);
  for (std::string_view word : words) {
    if (letter_case == LetterCase::kExact ? s == word : equals_ignore_ascii_case(s, word)) return true;
  }
  return false;
}

}  // namespace tq::base
