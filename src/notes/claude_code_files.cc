/*
 * Lists the Markdown files below a folder into a ClaudeCodeWalker, which carries the settings, the
 * results and the completeness flag through the recursion. claude_code_walker prepares it first,
 * walk_claude_code_dir sorts and descends, and read_claude_code_file decides for one file whether
 * it becomes a member, a skipped entry or nothing.
 */
#include "notes/claude_code_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "base/unicode_case.h"

namespace tq::notes {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMaxDepth = 8;

// Compares whole components, so /a/bc is not below /a/b, as a string prefix test would have it.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

bool is_md(const fs::path& path) {
  const std::string ext = path.extension().string();
  return base::equals_ignore_ascii_case(ext, ".md");
}

}  // namespace

ClaudeCodeWalker claude_code_walker(const fs::path& root, const std::vector<std::string>& excluded_names,
                                    uint64_t max_bytes) {
  ClaudeCodeWalker walker;
  walker.root = root;
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  // Stays unset when the root cannot be resolved; linked files are then refused, while ordinary
  // files can still be listed.
  if (!ec) walker.canonical_root = std::move(canonical);
  for (const std::string& name : excluded_names) {
    std::string_view t = base::trim_unicode_space(name);
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    walker.excluded_names.push_back(base::full_lowercase(t));
  }
  walker.max_bytes = max_bytes;
  return walker;
}

void walk_claude_code_dir(ClaudeCodeWalker& walker, const fs::path& folder, uint32_t depth) {
  // A folder at depth 8 is still listed; one at depth 9 is passed over without clearing complete.
  if (depth > kMaxDepth) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    walker.complete = false;
    return;
  }
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      walker.complete = false;
      break;
    }
    entries.push_back(it->path());
  }
  // Directory order is unspecified, so sorting is what makes the listing repeatable.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    if (name.starts_with('.') || name.starts_with("~$")) continue;
    struct stat own {};
    // lstat does not follow links, so a link to a folder goes to the file branch and cannot lead
    // the walk into a cycle.
    if (::lstat(entry.c_str(), &own) != 0) continue;
    if (!S_ISDIR(own.st_mode)) {
      if (is_md(entry)) read_claude_code_file(walker, entry);
      continue;
    }
    const std::string lowered = base::full_lowercase(name);
    if (std::find(walker.excluded_names.begin(), walker.excluded_names.end(), lowered) != walker.excluded_names.end())
      continue;
    walk_claude_code_dir(walker, entry, depth + 1);
  }
}

void read_claude_code_file(ClaudeCodeWalker& walker, const fs::path& file) {
  if (!starts_with_components(file, walker.root)) return;
  std::string relative;
  for (const fs::path& part : file.lexically_relative(walker.root)) {
    if (part.empty() || part == ".") continue;
    if (!relative.empty()) relative.push_back('/');
    relative.append(part.string());
  }
  if (relative.empty() || relative.starts_with("..")) return;
  struct stat own {};
  if (::lstat(file.c_str(), &own) != 0) return;
  if (S_ISLNK(own.st_mode)) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(file, ec);
    // Both sides are resolved, so the test also holds when the root itself is reached through a
    // link.
    if (ec || !walker.canonical_root || !starts_with_components(canonical, *walker.canonical_root)) return;
  }
  // stat follows the link: type, size and time are those of the target.
  struct stat target {};
  if (::stat(file.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return;
  if (static_cast<uint64_t>(target.st_size) > walker.max_bytes) {
    walker.skipped.push_back({relative, std::string(kClaudeCodeTooLarge)});
    return;
  }
  ClaudeCodeMember member{relative, file, std::nullopt};
  if (target.st_mtim.tv_sec >= 0) {
    // 12 s and 345678901 ns give 12345 ms; times before 1970 leave the field empty.
    member.modified_unix_ms = static_cast<int64_t>(target.st_mtim.tv_sec) * 1000 + target.st_mtim.tv_nsec / 1000000;
  }
  walker.members.push_back(std::move(member));
}

}  // namespace tq::notes
