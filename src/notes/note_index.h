// Which note of a vault a link target means. Links name their target
// loosely ("[[Meeting notes]]", "[[projects/Alpha#Risks|risks]]",
// "[r](../projects/Alpha.md#risks)"), differing from the file's path in
// letter case, Unicode composition, the ".md" ending or the folders left
// out; every comparison uses base::normalize_nfc. A NoteIndex is built once
// per vault and read-only afterwards. Also four small vault path helpers.
//
// On a case-sensitive file system two notes may differ only in letter case
// (Plan.md and plan.md): both keep their own note numbers, because a note's
// own path is looked up byte for byte before its key is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tq::notes {

struct NoteEntry {
  std::string relative_path;  // folders separated by "/"
  std::vector<std::string> aliases;
};

class NoteIndex {
 public:
  NoteIndex() = default;
  // Keeps the ".md" entries (ASCII case-insensitive), in the order given.
  explicit NoteIndex(std::vector<NoteEntry> files);

  size_t size() const { return notes_.size(); }
  const std::vector<NoteEntry>& notes() const { return notes_; }
  const std::string& path(uint32_t number) const { return notes_[number].relative_path; }

  // The note a link target from `source_path` resolves to.
  std::optional<uint32_t> resolve_link_target(std::string_view source_path, std::string_view target,
                                              bool markdown_link) const;
  // A note's own number: the byte-equal path first, else its path key (the
  // later of several notes with one key).
  std::optional<uint32_t> resolve_note_path(std::string_view relative_path) const;

 private:
  std::optional<uint32_t> by_key(const std::string& key) const;
  uint32_t best_candidate(std::string_view source_path, std::vector<uint32_t> candidates) const;

  std::vector<NoteEntry> notes_;
  std::vector<std::string> path_keys_;
  std::unordered_map<std::string, uint32_t> by_exact_;
  std::unordered_map<std::string, uint32_t> by_path_;
  std::unordered_map<std::string, std::vector<uint32_t>> by_stem_;
  std::unordered_map<std::string, std::vector<uint32_t>> by_alias_;
};

NoteIndex build_note_index(std::vector<NoteEntry> files);

// The comparison key of a note path: a trailing ".md" (any ASCII case)
// removed, then base::normalize_nfc.
std::string note_path_key(std::string_view path);

// The absolute path with as many trailing components removed as the
// relative path has "/"-separated segments; none when it runs out.
std::optional<std::filesystem::path> strip_relative_suffix(const std::filesystem::path& absolute,
                                                           std::string_view relative);
// "obsidian://open?vault=<vault>&file=<path without .md>", both percent-encoded.
std::string obsidian_open_url(std::string_view vault, std::string_view note_path);
// ASCII letters, digits, "-", ".", "_" and "~" kept; every other byte "%XX".
std::string percent_encode_component(std::string_view text);

}  // namespace tq::notes
