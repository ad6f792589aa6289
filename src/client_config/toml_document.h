// The user's TOML (Codex CLI's config.toml, a project's .tavelquorn.toml) as a
// document, for the Codex entry's reader, writer and remover and the prompt
// hook alike. toml++ 3.3.0 as Debian ships it reaches an unreachable point
// when it asks whether some non-ASCII characters are whitespace, and where it
// asks has moved with every shape tried; so the parser is handed ASCII only.
// Each non-ASCII character of a basic string becomes its \u escape, a
// literal string becomes the basic string equal to it, the non-ASCII
// characters of a comment are left out, and one anywhere else makes the text
// not TOML (as it is). Lines stay as they are, so the document's positions
// map back to the person's text, which is never written from the copy.
// Pure; touches nothing.
#pragma once

#include <optional>
#include <string_view>

#include <toml++/toml.h>

namespace tq::client_config {

// The document; none when the text is not UTF-8 or is not TOML. A blank text
// (ASCII white space only) is an empty document.
std::optional<toml::table> parse_toml_document(std::string_view text);

// The byte offset in `text` of a position of the document read from it; none
// when the position is not inside `text`.
std::optional<size_t> offset_in_text(std::string_view text, toml::source_position position);

}  // namespace tq::client_config
