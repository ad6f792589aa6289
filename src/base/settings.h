// Settings from `TAVELQUORN_` environment variables. Each setting is read
// at a moment its owner chooses: once per process (the first read is kept
// for the life of the process, whatever the environment holds later), or
// anew at each use or store open. The parse rules below are shared; an
// unset or unreadable value always gives the caller's default, silently.
// Owns the process-wide cache of first reads; reads the environment only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tq::base {

// The variable's bytes now; none when unset.
std::optional<std::string> env_bytes_now(std::string_view name);
// The variable's bytes as this process first read them through this call:
// the first call for a name reads the environment, every later call gives
// that same result. Concurrent first callers wait for one read.
std::optional<std::string> env_bytes_once(std::string_view name);
// As text: none when unset or not valid UTF-8.
std::optional<std::string> env_text_now(std::string_view name);
std::optional<std::string> env_text_once(std::string_view name);

// Tests only: forget every first read, so the next read sees the environment.
void reset_env_cache_for_testing();

// Parse rules. `value` is a variable's text (none when unset or not text).

// Switch, default on: off only when the value, trimmed of Unicode white
// space, is exactly "0" ("00", "false", "off" and "" leave it on).
bool read_switch(const std::optional<std::string>& value);
// Raw switch, default on: off only when the untrimmed value is exactly "0".
bool read_raw_switch(const std::optional<std::string>& value);
// Weight: the trimmed value as a 32-bit float ("0.02", ".5", "2e-2", an
// optional sign); finite and not below zero, -0 read as 0; else fallback.
float read_weight(const std::optional<std::string>& value, float fallback);
// Count: the trimmed value as an optional single "+" then ASCII digits
// fitting in 64 bits; none for anything else (empty, "-", other characters,
// overflow). 0 is a count.
std::optional<uint64_t> parse_count(const std::optional<std::string>& value);
uint64_t read_count(const std::optional<std::string>& value, uint64_t fallback);
// A count within [min, max], else fallback.
uint64_t read_count_in_range(const std::optional<std::string>& value, uint64_t min, uint64_t max,
                             uint64_t fallback);
// The trimmed value as an optional sign ("+" or "-") then ASCII digits
// fitting in a signed 64-bit number; none otherwise.
std::optional<int64_t> parse_integer(const std::optional<std::string>& value);

// Token: true when the value equals one of the words, after trimming Unicode
// white space or not, in exact or ASCII-case-insensitive comparison, as each
// setting defines ("1" exactly; "1" or "true" in any case; ...).
enum class Trim { kNone, kWhiteSpace };
enum class LetterCase { kExact, kIgnoreAscii };
bool read_token(const std::optional<std::string>& value, std::initializer_list<std::string_view> words,
                Trim trim, LetterCase letter_case);

}  // namespace tq::base
