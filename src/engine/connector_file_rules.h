// The small fixed tests with which connector readers decide, file by file,
// what they take: one line of a ".gitignore" read as a rule, the Markdown
// note test of a note vault's scan, and the test for browser bookmark
// stores. Pure functions; they keep no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::engine {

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
std::optional<IgnoreRule> parse_ignore_line(std::string_view base, std::string_view line);

// Whether a scanned vault file, by its relative path text, is a Markdown
// note: it ends in ".md" with ASCII letters in either case.
bool is_markdown_note(std::string_view relative_path);

// Whether the file's name is a browser bookmark store ("Bookmarks" of
// Chrome, "places.sqlite" of Firefox, "Bookmarks.plist" of Safari).
bool is_bookmark_store_file(const std::filesystem::path& path);

}  // namespace tq::engine
