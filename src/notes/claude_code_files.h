// The Markdown files of a Claude Code memory folder, listed in a fixed
// order: folders are walked up to eight levels below a starting folder,
// entries sorted by path, hidden entries and office lock files skipped,
// links to folders never walked, a link to a file read only when it stays
// inside the connected folder, and a file over the container size cap
// reported instead of listed. Reads names and metadata only; nothing fails:
// an unlistable folder clears `complete`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tq::notes {

inline constexpr std::string_view kClaudeCodeTooLarge = "file is over the container size cap";

struct ClaudeCodeMember {
  std::string relative_path;  // components joined with "/"
  std::filesystem::path path;
  std::optional<int64_t> modified_unix_ms;
  bool operator==(const ClaudeCodeMember&) const = default;
};

struct ClaudeCodeSkipped {
  std::string relative_path;
  std::string reason;
  bool operator==(const ClaudeCodeSkipped&) const = default;
};

struct ClaudeCodeWalker {
  std::filesystem::path root;
  std::optional<std::filesystem::path> canonical_root;
  std::vector<std::string> excluded_names;  // trimmed, without surrounding "/", lowercase
  uint64_t max_bytes = 0;                   // the container size cap
  std::vector<ClaudeCodeMember> members;
  std::vector<ClaudeCodeSkipped> skipped;
  bool complete = true;
};

// A walker for a root: its canonical form resolved, the excluded names
// prepared, the cap given.
ClaudeCodeWalker claude_code_walker(const std::filesystem::path& root, const std::vector<std::string>& excluded_names,
                                    uint64_t max_bytes);

void walk_claude_code_dir(ClaudeCodeWalker& walker, const std::filesystem::path& folder, uint32_t depth);
void read_claude_code_file(ClaudeCodeWalker& walker, const std::filesystem::path& file);

}  // namespace tq::notes
