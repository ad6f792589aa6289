// One line of a repository's ".gitignore" read as a rule, for the repository
// walk. A pure function; it keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::sources {

// One rule of a ".gitignore" file.
struct IgnoreRule {
  // The folder of the ".gitignore", relative to the repository root with "/"
  // between names; empty for the root's own file.
  std::string base;
  // The pattern split at every "/", empty pieces kept; each piece a glob on
  // one path component ("**" alone: any number of whole components).
  std::vector<std::string> components;
  bool negated = false;   // "!": a match un-ignores
  bool dir_only = false;  // trailing "/": directories only
  bool anchored = false;  // matched from the first component below `base`
  bool operator==(const IgnoreRule&) const = default;
};

// One line of the file (without its line end) as a rule; none for blank
// lines, comments and lines that leave no pattern. No character escapes.
std::optional<IgnoreRule> parse_ignore_line(std::string_view line, std::string_view base);

}  // namespace tq::sources
