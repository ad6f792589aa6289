// Small text helpers shared by the settings readers and the date parsers:
// Unicode white-space trimming, UTF-8 validity, ASCII case folding and
// the quoting of values in messages.
// Pure functions; they own and touch nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::base {

// The text without the Unicode White_Space characters (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) at either end. The text is expected to be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);
// How many bytes a UTF-8 byte order mark takes at the start of `text`: 3
// or 0.
size_t byte_order_mark_length(std::string_view text);
// The same, at one end only.
std::string_view trim_leading_unicode_space(std::string_view text);
std::string_view trim_trailing_unicode_space(std::string_view text);
// Whether the code point has the Unicode White_Space property (the list above).
bool is_unicode_white_space(char32_t c);
// The UTF-8 sequence at text[pos]: its length and code point; length 0 for a
// malformed sequence (pos must be inside the text).
size_t decode_utf8_at(std::string_view text, size_t pos, char32_t& out);

// Length of the UTF-8 character that starts with `lead` (1 for a stray byte).
size_t utf8_lead_length(unsigned char lead);
// Whether the character at text[offset] has the White_Space property, and
// its length in bytes (when `length` is not null). Lenient, so that a cutter
// can step through any bytes: a stray byte is a character of its own, a
// sequence cut by the text's end ends there, and no continuation byte is
// checked.
bool white_space_at(std::string_view text, size_t offset, size_t* length);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The number of characters of UTF-8 text (bytes that begin one).
size_t utf8_character_count(std::string_view text);
// The first `count` characters of UTF-8 text, counted as
// utf8_character_count counts them; the whole text when it has no more.
std::string_view utf8_prefix(std::string_view text, size_t count);

// Appends the UTF-8 form of a code point (the caller passes a valid one).
void append_utf8(std::string& out, char32_t cp);

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// An unsigned decimal: an optional leading "+", then one or more ASCII
// digits, no overflow of 64 bits; nothing else (no blanks, no "-").
std::optional<uint64_t> parse_plus_decimal(std::string_view text);

// The text in double quotes the way diagnostic messages quote a value:
// quotation marks, backslashes, \n \r \t \0 escaped, other C0 and C1
// control characters and DEL as \u{hex}; everything else as it stands.
std::string debug_quoted(std::string_view text);

// Outside text (a folder name, say) made safe to show inside a message: a
// backslash doubled; C0 and C1 control characters, DEL, the line and
// paragraph separators and the bidirectional controls as \u{hex}; a byte
// that is not UTF-8 as \x{hex}; everything else as it stands. A name cannot
// break a log line, move the terminal's cursor or reorder what follows it.
std::string displayable_text(std::string_view text);
// The same for a text that is in that form already, as a file's source
// address is (its bytes that are not UTF-8 written as \x{hex}): its
// backslashes stay single, so what was escaped once is not escaped again.
std::string displayable_escaped_text(std::string_view text);
// A text for a log line: each white-space character after a space emitted
// is skipped, any other becomes one space (the ends are not trimmed); past
// `max` characters emitted the rest is cut and " ... [<total> chars]" added,
// the total counting the uncut characters as they stand.
std::string one_line_preview(std::string_view text, size_t max);
// Appends the text with its control characters written as debug_quoted
// writes them (\n \r \t \0, other C0 and C1 controls and DEL as \u{hex}),
// so that a value from outside can never start a new line or drive a
// terminal. Quotation marks and backslashes stay as they are.
void append_control_escaped(std::string& out, std::string_view text);
std::string ascii_lower(std::string_view text);
// The parts between separators, empty parts kept ("a##b" -> a, "", b):
// views into the caller's text.
std::vector<std::string_view> split_on(std::string_view text, char separator);
// Eight lower-case hex digits, zero-padded: how CRCs appear in stamps and
// file names.
std::string lower_hex8(uint32_t value);

}  // namespace tq::base
