/*
 * Joins front matter tags and inline tags into one list and formats both by the same rule. The
 * body is stripped before its tags are read, so tags in comments and dataview blocks do not count.
 */
#include "notes/note_tags.h"

#include <algorithm>

#include "base/text.h"
#include "base/unicode_case.h"
#include "notes/frontmatter.h"
#include "notes/note_text.h"

namespace tq::notes {

std::vector<std::string> note_tags(std::string_view text) {
  const ParsedNote note = parse_frontmatter(text);
  std::vector<std::string> raw;
  if (note.frontmatter) raw = note.frontmatter->tags;
  for (std::string& tag : extract_inline_tags(strip_dataview_blocks(note.body))) raw.push_back(std::move(tag));
  std::vector<std::string> out;
  for (const std::string& tag : raw) {
    std::string_view t = base::trim_unicode_space(tag);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    if (t.empty()) continue;
    std::string formatted = "tag:" + base::full_lowercase(t);
    // Compared after lowercasing, so "Work" and "#work" give one "tag:work".
    if (std::find(out.begin(), out.end(), formatted) == out.end()) out.push_back(std::move(formatted));
  }
  return out;
}

}  // namespace tq::notes
