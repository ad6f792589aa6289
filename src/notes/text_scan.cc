/*
 * Cuts UTF-8 text into views of the caller's buffer, so a result lives no longer than that text.
 * One function finds the LF positions and the two LF-free splitters trim its result in place, so
 * all three agree on the number of lines.
 */
#include "notes/text_scan.h"

#include "base/text.h"

namespace tq::notes {

std::vector<std::string_view> lines_with_endings(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    // The end lies past the LF, so "a\n" gives one line and the loop stops there.
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::vector<std::string_view> split_lines_lf(std::string_view text) {
  std::vector<std::string_view> lines = lines_with_endings(text);
  for (std::string_view& line : lines) {
    if (line.ends_with('\n')) line.remove_suffix(1);
  }
  return lines;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines = lines_with_endings(text);
  for (std::string_view& line : lines) {
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
  }
  return lines;
}

std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Steps back while the first dropped byte continues a character (10xxxxxx): a two-byte letter
  // with a limit of 1 gives an empty view.
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<HeadingMarks> heading_marks(std::string_view line) {
  const std::string_view rest = base::trim_leading_unicode_space(line);
  size_t level = 0;
  while (level < rest.size() && rest[level] == '#') ++level;
  // The size test comes before the index, so a bare "##" is no heading.
  if (level < 1 || level > 6 || level >= rest.size() || rest[level] != ' ') return std::nullopt;
  return HeadingMarks{level, rest.substr(level)};
}

bool is_blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }

}  // namespace tq::notes
