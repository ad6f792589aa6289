// The current branch of a repository read straight from its git files (no
// git run): the git folders (a .git folder, or a .git file naming one, and
// its common folder), HEAD resolved through the loose ref or packed-refs,
// and a short label. Every missing or malformed file gives nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tq::sources {

struct GitDirs {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
};
struct GitHead {
  std::string commit;                // 40 hex digits as stored
  std::optional<std::string> branch;  // the name below refs/heads/
  bool operator==(const GitHead&) const = default;
};

std::optional<GitDirs> find_git_dir(const std::filesystem::path& root);
std::optional<std::string> read_packed_ref(const std::filesystem::path& common_dir, std::string_view ref);
std::optional<GitHead> read_git_head(const std::filesystem::path& root);
// The branch, or "HEAD@" and the first 12 hex digits of the commit.
std::string git_head_label(const GitHead& head);

}  // namespace tq::sources
