// The Markdown note test with which the note vault's scan and link passes
// decide, file by file, what is a note. A pure function; it keeps no state.
#pragma once

#include <string_view>

namespace tq::ingest {

// Whether a scanned vault file, by its relative path text, is a Markdown
// note: it ends in ".md" with ASCII letters in either case.
bool is_markdown_note(std::string_view relative_path);

}  // namespace tq::ingest
