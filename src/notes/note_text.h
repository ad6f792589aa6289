// Vault note text made plain before it is chunked and embedded: query blocks
// (code fences whose info word is "dataview" or "dataviewjs"), "%%" comments
// and "<% %>" template tags removed, wiki links rewritten as readable text;
// the inline "#tags" of a cleaned body and the one-line tag summary; and the
// fence and code-span recognisers the link extractor shares. The comparison
// key of every vault name is base::normalize_nfc. Pure functions over UTF-8
// texts; positions are byte offsets at character boundaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::notes {

// An opening code fence.
struct FenceInfo {
  char fence_char = '`';  // '`' or '~'
  size_t run = 3;         // at least 3
  bool dataview = false;
  bool operator==(const FenceInfo&) const = default;
};

// What one line leaves for the next inside clean_note_line.
enum class NoteLineState : uint8_t { Normal = 0, InComment = 1, InTemplate = 2 };

// The body without dataview blocks, comments and template tags, wiki links
// rewritten. A text with none of the marks comes back unchanged.
std::string strip_dataview_blocks(std::string_view body);

// The line (without its line ending) as an opening fence, or none.
std::optional<FenceInfo> parse_fence_open(std::string_view line);
// Whether the line closes a fence of that run length and character.
bool closes_fence(std::string_view line, size_t run, char fence_char);

// One line outside fences cleaned of comments and template tags (the state
// carries an open comment or template block to the next line); wiki links
// rewritten when `rewrite_links`.
std::string clean_note_line(std::string_view line, NoteLineState& state, bool rewrite_links);
// Wiki links of a segment as readable text ("[[a#b|c]]" -> "c (a > b)");
// embeds and malformed links stay as written. Off: the segment unchanged.
std::string rewrite_wiki_links(std::string_view segment, bool rewrite_links);

// The inline tags of a cleaned body, without "#", de-duplicated by their
// lowercase form (first spelling kept), in order of first appearance.
std::vector<std::string> extract_inline_tags(std::string_view body);
// Every code span of the line replaced by one blank.
std::string blank_code_spans(std::string_view line);
// "Tags: a, b" with each tag's accent-folded form after it when it differs;
// none for no tags.
std::optional<std::string> tag_line(const std::vector<std::string>& tags);
// Accented Latin letters folded to their base letters (a fixed table).
std::string fold_accents(std::string_view text);

}  // namespace tq::notes
