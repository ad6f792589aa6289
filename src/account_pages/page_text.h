// The small texts of the Account page, the Keys page and the account tool
// that come and go as plain text: the recovery phrase as this system writes
// it (numbered lines of six, the saved file with its "#" lines) and as it
// reads it back (one reading for typed words, a pasted layout and a pasted
// or chosen file, so whatever was written is read back as it stands), and
// the service's time stamps read at their fixed places. The words read back
// live only in wiped buffers. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret.h"

namespace tq::account_pages {

// Six words a line, each its number (counting over all the words)
// right-aligned in two characters, ". " and the word padded to ten
// characters except at the end of its line; words of a line joined by two
// blanks, lines by single line feeds, none at the end.
std::string phrase_lines(std::span<const std::string> words);

// The saved recovery phrase file: the comment lines, an empty line, then
// phrase_lines of the words and a line feed.
std::string recovery_phrase_file_text(std::span<const std::string> words);

// The recovery words of typed or pasted text, joined by single blanks:
// lines whose first non-blank character is "#" are dropped; each run of
// ASCII letters is a word (lower-cased), the last run of digits before it
// its position, everything else a separator; 24 words with the positions 1
// to 24 once each are put in position order, any other list keeps its typed
// order.
crypto::SecretBytes normalize_phrase(std::string_view typed);
// The number of words normalize_phrase keeps.
size_t phrase_word_count(std::string_view typed);

// Unix seconds of "YYYY-MM-DDTHH:MM:SS" at the start of the text, each field
// read at its fixed place as an integer that may carry a sign, whatever
// stands between or after them, with no range checks; none for a shorter
// text or a field that is not a number.
std::optional<int64_t> parse_time_seconds(std::string_view text);

}  // namespace tq::account_pages
