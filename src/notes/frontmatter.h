// The front matter of a Markdown note: the "---" block at its top split from
// its body, the note's title, aliases and tags taken out, every other key
// made a flat (key, value) text, and every key that names a secret (and a
// few presentation keys) dropped with everything nested under it, so secrets
// in note metadata never reach the store. A tolerant line reader of a YAML
// subset, not a YAML parser: it never fails and never rejects a note.
// Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::notes {

inline constexpr size_t kMaxFrontmatterListEntries = 10000;

struct Frontmatter {
  std::optional<std::string> title;
  std::vector<std::string> aliases;  // distinct, non-empty
  std::vector<std::string> tags;     // distinct, non-empty, no leading '#'
  // Other keys in the order met; nested keys as "parent.child".
  std::vector<std::pair<std::string, std::string>> properties;
  bool operator==(const Frontmatter&) const = default;
};

struct ParsedNote {
  std::optional<Frontmatter> frontmatter;
  // A view into the given text: after the closing line, or the whole text
  // (without a leading byte order mark) when there is no complete block.
  std::string_view body;
};

ParsedNote parse_frontmatter(std::string_view text);

// "Title: ...", "Aliases: a, b", "Tags: a, b", then "key: value" per
// property, each only when it has content, joined with LF; none when empty.
std::optional<std::string> frontmatter_header_lines(const Frontmatter& frontmatter);

// A key's value: unquoted when it is a plain value; for an empty value or a
// block scalar ('|' or '>'), the trimmed continuation lines joined by blanks.
std::string block_or_plain_value(std::string_view value, const std::vector<std::string>& lines);

}  // namespace tq::notes
