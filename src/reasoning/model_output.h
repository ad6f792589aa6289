// The model's output made readable by the strict JSON reader. The reasoning
// grammars let a string hold any character but a quote or a backslash, raw
// line breaks and tabs included, which JSON does not allow inside strings:
// such characters are written as escapes before the output is read. The
// grammars themselves stay as they are. Pure function.
#pragma once

#include <string>
#include <string_view>

namespace tq::reasoning {

// Every control character (U+0000 to U+001F) inside a JSON string written
// as its escape (\n, \t, \r, \b, \f or \u00XX); everything else unchanged.
std::string escape_controls_in_strings(std::string_view output);

}  // namespace tq::reasoning
