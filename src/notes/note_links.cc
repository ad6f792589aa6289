/*
 * Finds links in two passes over one cleaned copy of the body, and both passes append to the same
 * list. The cleaning runs first and keeps the wiki brackets, so the passes can search for plain
 * "[[" and "](" marks. Targets are copied into the result because the cleaned text ends with the
 * call.
 */
#include "notes/note_links.h"

#include <optional>

#include "base/text.h"
#include "notes/note_text.h"
#include "notes/text_scan.h"

namespace tq::notes {

namespace {

std::string cleaned_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  NoteLineState state = NoteLineState::Normal;
  std::optional<FenceInfo> fence;
  for (std::string_view line : split_lines_lf(body)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // Fence marks count only outside a comment or template that runs over several lines. A fence
    // that is never closed hides the rest of the body.
    if (state == NoteLineState::Normal) {
      if (fence) {
        if (closes_fence(line, fence->run, fence->fence_char)) fence.reset();
        continue;
      }
      if ((fence = parse_fence_open(line))) continue;
    }
    // The order matters: clean_note_line needs the code spans in place, so that a "%%" inside one
    // opens no comment, and only then are they blanked. Passing false leaves "[[...]]" for
    // wiki_links to find.
    out.append(blank_code_spans(clean_note_line(line, state, false)));
    out.push_back('\n');
  }
  return out;
}

void wiki_links(std::string_view text, std::vector<NoteLink>& links) {
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find("[[", pos);
    if (open == std::string_view::npos) return;
    const size_t start = open + 2;
    const size_t close = text.find("]]", start);
    if (close == std::string_view::npos) return;
    // A line break or bracket before the "]]" rejects this opening. The search resumes just behind
    // it, so "[[a [[b]]" still yields "b".
    const size_t stop = text.find_first_of("\n[]", start);
    if (stop != std::string_view::npos && stop < close) {
      pos = start;
      continue;
    }
    links.push_back({std::string(text.substr(start, close - start)), open > 0 && text[open - 1] == '!', false});
    pos = close + 2;
  }
}

void markdown_links(std::string_view text, std::vector<NoteLink>& links) {
  size_t pos = 0;
  size_t segment_start = 0;
  for (;;) {
    const size_t mark = text.find("](", pos);
    if (mark == std::string_view::npos) return;
    const size_t close = text.find(')', mark + 2);
    if (close == std::string_view::npos) return;
    std::string_view target = base::trim_unicode_space(text.substr(mark + 2, close - mark - 2));
    while (!target.empty() && target.front() == '<') target.remove_prefix(1);
    // The title goes before the closing '>' is looked for, so that
    // "<Some Note.md> \"title\"" loses both.
    if (const size_t title = target.find(" \""); title != std::string_view::npos) target = target.substr(0, title);
    target = base::trim_unicode_space(target);
    while (!target.empty() && target.back() == '>') target.remove_suffix(1);
    target = base::trim_unicode_space(target);
    const std::string lower = base::ascii_lower(target);
    const bool address = lower.find("://") != std::string::npos || (lower.size() > 6 && lower.starts_with("mailto:"));
    const std::string_view before_hash = std::string_view(lower).substr(0, lower.find('#'));
    // Either the part before the heading ends in ".md", or there is no dot at all: "Plan.md#v1.2"
    // and "Alpha#risks" pass, "pic.png" does not. A target that starts with "#" stays within its
    // own note and is left out.
    const bool names_note = before_hash.ends_with(".md") ||
                            (lower.find('.') == std::string::npos && !lower.empty() && lower.front() != '#');
    if (!address && names_note) {
      // The nearest "[" since the previous link opens this one, and a "!" before it marks an
      // image. In "[![x](pic.png)](Plan.md)" the second segment is empty and has no "[", so the
      // outer link counts.
      const std::string_view segment = text.substr(segment_start, mark - segment_start);
      const size_t bracket = segment.rfind('[');
      const size_t at = segment_start + bracket;
      const bool image = bracket != std::string_view::npos && at > 0 && text[at - 1] == '!';
      if (!image) links.push_back({std::string(target), false, true});
    }
    pos = close + 1;
    segment_start = pos;
  }
}

}  // namespace

std::vector<NoteLink> extract_note_links(std::string_view body) {
  const std::string text = cleaned_body(body);
  std::vector<NoteLink> links;
  wiki_links(text, links);
  markdown_links(text, links);
  return links;
}

}  // namespace tq::notes
