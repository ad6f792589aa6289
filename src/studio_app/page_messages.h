// The two ends of the page protocol that are plain text: reading a
// command's arguments, and the JSON text every message to the page travels
// as. The page receives that text as the argument of a function call, never
// spliced into a script, so it is always valid UTF-8 JSON with the line and
// paragraph separators and every control character escaped. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "studio_app/studio.h"

namespace tq::studio_app {

// The arguments are read as the workspace's command bodies read them: a
// text or the empty text, JSON true or false, a JSON integer that is not
// negative (texts, fractions and negative numbers count as absent).
inline std::string string_arg(const Json& args, std::string_view key) { return studio::text_argument(args, key); }
inline bool bool_arg(const Json& args, std::string_view key) { return studio::flag_argument(args, key); }
inline std::optional<uint64_t> version_arg(const Json& args, std::string_view key) {
  return studio::number_argument(args, key);
}

// Compact JSON; bytes that are not UTF-8 become U+FFFD, and U+007F to U+009F, U+2028
// and U+2029 are written as \u escapes besides the controls JSON escapes.
std::string page_json_text(const Json& value);

// The page's handler, called with the message parsed from its JSON text.
inline constexpr std::string_view kPageReceiver = "window.tqStudio&&window.tqStudio.on(JSON.parse(message))";

}  // namespace tq::studio_app
