// The word filter of the ingest error classifier: path-like words (Windows
// and Unix paths, URLs) leave a message before it is matched against the
// transient causes, while the words of "input/output error" stay. Pure.
#pragma once

#include <string_view>

namespace tq::sources {

// No for a word with a backslash, yes for one without "/", else yes only
// when, stripped of the characters other than "/" and ASCII letters and
// digits at both ends, it is "input/output" in any letter case.
bool keep_error_word(std::string_view word);

}  // namespace tq::sources
