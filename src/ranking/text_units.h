// Character-level text helpers of ranking and reasoning: lengths and cuts
// in Unicode scalar values (never bytes), white-space trimming, the letter
// and digit classes, full lower-casing, and the quoted literals of log
// lines (their one-line previews are base/text's). Pure functions over UTF-8 (an ill-formed sequence
// counts as one character); they own and touch nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tq::ranking {

// The number of characters.
size_t char_count(std::string_view text);
// The first n characters (all of them when there are fewer).
std::string_view first_chars(std::string_view text, size_t n);
// The last n characters (all of them when there are fewer); counted back
// from the end, which matches the forward count for well-formed UTF-8.
std::string_view last_chars(std::string_view text, size_t n);

// Without Unicode white space at either end.
std::string_view trim_space(std::string_view text);
std::string_view trim_space_start(std::string_view text);

// A letter or digit: ASCII letters and digits, and characters that are
// Alphabetic or numeric (Nd, Nl, No) in Unicode.
bool is_letter_or_digit(char32_t c);
bool is_unicode_space(char32_t c);

// The full Unicode lower-case mapping (root locale).
std::string lower_full(std::string_view text);

// Whether `text` begins with `prefix`, ASCII letters compared without case.
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

// The text in double quotes with backslash escapes for the double quote,
// the backslash and control characters.
std::string quoted_literal(std::string_view text);

// Calls `visit(character, byte offset, byte length)` for each character.
template <typename Visit>
void for_each_char(std::string_view text, Visit&& visit);

}  // namespace tq::ranking

#include "ranking/text_units_inl.h"
