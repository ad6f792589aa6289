// The measures the secret scan takes of a single token: which characters
// make tokens, whether a token is a hexadecimal digest or a UUID, its
// Shannon entropy, whether a run of words reads as prose, and where a line's
// links lie. Pure functions shared by the scan's rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tq::secret_scan {

// A byte range [begin, end) of a line.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
};

// ASCII letters and digits and '+', '-', '/', '=', '_': one set for the
// assignment and the high-entropy rules.
bool is_secret_token_char(char c);

// Non-empty and all hexadecimal digits, or a UUID (8-4-4-4-12 hex digits).
bool looks_like_hex_or_uuid(std::string_view token);

// Shannon entropy in bits per byte of the bytes.
double shannon_entropy(std::string_view bytes);

// Words a person wrote rather than a credential: three or more blank-separated
// words of letters (apostrophes and inner hyphens allowed, opening and
// closing punctuation around them), or two such words when the last ends a
// sentence. With `in_heading`, one such word is enough.
bool looks_like_prose(std::string_view text, bool in_heading);

// A name made of words ("knownfailures-windows-vs2015-x64-Release",
// "CMAKE_BUILD_TYPE=RelWithDebInfo"): three or more parts between '-', '_',
// '.' or '=', each a lower-case word, a capitalised or camel-case word, a
// run of capitals or of digits, with digits only at its end. Random tokens
// are not.
bool looks_like_name(std::string_view token);

// Each span of the line replaced by the placeholder, in order; a span that
// overlaps an earlier one is dropped. Whether anything was replaced.
bool replace_spans(std::string& line, std::vector<TextSpan> spans, std::string_view placeholder);

// The links of a line: a scheme of letters, digits, '+', '.' and '-', then
// "://" and everything up to a blank, a quote, '<', '>' or '`', without
// closing punctuation ('.', ',', ';', ':', '!', '?', ')').
std::vector<TextSpan> find_links(std::string_view line);
// The span that holds the position, or none; the spans in order, apart
// (as find_links gives them).
const TextSpan* span_at(const std::vector<TextSpan>& spans, size_t pos);

}  // namespace tq::secret_scan
