// Line and field splitting shared by the note, front matter and chunker
// code. Views into the caller's text; nothing is copied or kept.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tq::notes {

// Lines split at LF, each without its LF; a final LF opens no empty last
// line; an empty text gives no lines. A CR before the LF stays.
std::vector<std::string_view> split_lines_lf(std::string_view text);
// The same, each line ending in its LF when it has one.
std::vector<std::string_view> lines_with_endings(std::string_view text);
// split_lines_lf with one CR before each LF dropped.
std::vector<std::string_view> split_lines(std::string_view text);

// The longest prefix of at most `max_bytes` that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes);

// A Markdown heading line: after its leading white space 1 to 6 "#", then a
// blank; the level and the text after the marks (from the
// blank on). None for anything else ("#x", "#\tx", "#######").
struct HeadingMarks {
  size_t level = 0;
  std::string_view rest;
};
std::optional<HeadingMarks> heading_marks(std::string_view line);

// Whether the text is empty or only Unicode white space.
bool is_blank(std::string_view text);

}  // namespace tq::notes
