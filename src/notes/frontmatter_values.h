// The small text rules under the front matter reader: which keys are dropped
// (keys that name secrets, and four presentation keys), what a plain key
// label is, how quoted scalars are read, and how a YAML flow collection
// written as a value ("{a: 1, token: x}", "[a, {b: c}]") is re-rendered
// without the entries whose keys are dropped. None of them fails. The flow
// parser reads at most 64 levels of nesting; deeper text is skipped by
// counting brackets, so no note can exhaust the stack. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tq::notes {

// Blanks, hyphens and underscores removed and lowercased, the key holds
// "secret", "token", "password", "passwd", "apikey", "credential" or
// "privatekey", or is "publish", "cssclass", "cssclasses" or "position".
bool is_dropped_frontmatter_key(std::string_view key);
// Non-empty, and every character a Unicode letter or digit, a blank, '-',
// '.' or '_'.
bool is_plain_label(std::string_view text);
// Trimmed; one pair of matching surrounding quotes removed (no escapes).
std::string unquote_value(std::string_view text);
// Trimmed; single-quoted: doubled quotes made single; double-quoted: YAML
// escapes resolved (an unknown or incomplete escape stays as written).
std::string decode_quoted_scalar(std::string_view text);
// Words joined by single blanks.
std::string collapse_white_space(std::string_view text);
// The text holds ':' and what stands before the first one, decoded and
// trimmed, is a plain label and a dropped key.
bool flow_text_has_dropped_key(std::string_view text);
// For a value that begins with '{' or '[': the value re-rendered without its
// dropped entries, when something was dropped; otherwise none (the value
// stands as written).
std::optional<std::string> sanitize_flow_value(std::string_view value);

}  // namespace tq::notes
