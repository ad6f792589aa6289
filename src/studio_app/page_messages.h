// The page protocol's plain-text end: the JSON text every message to the
// page travels as. The page receives that text as the argument of a
// function call, never spliced into a script, so it is always valid UTF-8
// JSON with the line and paragraph separators and every control character
// escaped. A command's arguments are read with the workspace's readers
// (studio/project_commands.h). Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "studio_app/studio.h"

namespace tq::studio_app {

// Compact JSON; bytes that are not UTF-8 become U+FFFD, and U+007F to U+009F, U+2028
// and U+2029 are written as \u escapes besides the controls JSON escapes.
std::string page_json_text(const Json& value);

// The page's handler, called with the message parsed from its JSON text.
inline constexpr std::string_view kPageReceiver = "window.tqStudio&&window.tqStudio.on(JSON.parse(message))";

}  // namespace tq::studio_app
