// The Unicode rules the connection layer compares texts by: letters and
// digits (the Alphabetic property and the numeric categories) and full
// lower-case mappings. Pure; backed by ICU.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tq::mcp {

// The whole text in full Unicode lower case (final sigma included).
std::string lower_case_full(std::string_view text);
// Only the letters and digits of the text, each in full lower case.
std::string letters_and_digits_lower(std::string_view text);
// The maximal runs of letters and digits, each in full lower case.
std::vector<std::string> alphanumeric_words(std::string_view text);

}  // namespace tq::mcp
