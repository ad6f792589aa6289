// The user's TOML (Codex CLI's config.toml) as a document, for the Codex
// entry's reader, writer and remover alike. toml++ 3.3.0 as Debian ships it
// reaches an unreachable point when it asks whether some characters are
// whitespace (é, Cyrillic, CJK punctuation, the emoji variation selector
// among them), which it asks of every character outside strings and
// comments and of the first after a backslash in a multi-line basic
// string: such a text is refused before the parser sees it, so it reads the
// same in every build. Pure; touches nothing.
#pragma once

#include <optional>
#include <string_view>

#include <toml++/toml.h>

namespace tq::client_config {

// The document; none when the text is not UTF-8, is not TOML, or holds such
// a character where the parser would ask about it. A blank text (ASCII
// white space only) is an empty document.
std::optional<toml::table> parse_toml_document(std::string_view text);

}  // namespace tq::client_config
