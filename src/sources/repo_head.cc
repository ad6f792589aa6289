/*
 * Works out which commit and branch a working tree is on. read_git_head asks find_git_dir for two
 * folders, reads HEAD from the first and, when HEAD names a ref, has read_packed_ref look it up in
 * the second. The folders are kept apart because a linked worktree has its own HEAD but shares its
 * branches with the main repository. The file contents pass through read_text, so text that isn't
 * UTF-8 counts as absent.
 */
#include "sources/repo_head.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/text.h"

namespace tq::sources {

namespace {

// The whole file when it can be read and is UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  // Only the input stream is checked: an empty file sets failbit on `s`, not on `in`, and so reads
  // as an empty string.
  if (in.bad()) return std::nullopt;
  std::string text = s.str();
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The views point into `text`, which must outlive them. A final newline adds no empty last line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

bool is_hash40(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::filesystem::path joined(const std::filesystem::path& base, std::string_view text) {
  const std::filesystem::path p(text);
  return p.is_absolute() ? p : base / p;
}

}  // namespace

std::optional<GitDirs> find_git_dir(const std::filesystem::path& root) {
  const std::filesystem::path dot_git = root / ".git";
  struct stat st;
  // lstat looks at .git itself, so a symbolic link is refused rather than followed.
  if (::lstat(dot_git.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  GitDirs dirs;
  if (S_ISDIR(st.st_mode)) {
    dirs.git_dir = dot_git;
    dirs.common_dir = dot_git;
    return dirs;
  }
  const auto text = read_text(dot_git);
  if (!text) return std::nullopt;
  std::optional<std::filesystem::path> git_dir;
  for (std::string_view line : lines_of(*text)) {
    line = base::trim_unicode_space(line);
    if (line.rfind("gitdir:", 0) == 0) {
      // The first "gitdir:" line wins, and a relative path in it counts from `root`.
      git_dir = joined(root, base::trim_unicode_space(line.substr(7)));
      break;
    }
  }
  if (!git_dir) return std::nullopt;
  dirs.git_dir = *git_dir;
  std::filesystem::path common = *git_dir;
  if (const auto common_text = read_text(*git_dir / "commondir")) {
    // A relative commondir counts from the git folder: "../.." in main/.git/worktrees/x leads to
    // main/.git. Without the file, the git folder is its own common folder.
    common = joined(*git_dir, base::trim_unicode_space(*common_text));
  }
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(common, ec);
  dirs.common_dir = ec ? common : canonical;
  return dirs;
}

std::optional<std::string> read_packed_ref(const std::filesystem::path& common_dir, std::string_view ref) {
  // The loose file comes first because git can leave an older value of the same ref in
  // packed-refs. One without a 40-digit hash falls through to the packed list.
  if (const auto loose = read_text(common_dir / std::string(ref))) {
    const std::string_view t = base::trim_unicode_space(*loose);
    if (is_hash40(t)) return std::string(t);
  }
  const auto packed = read_text(common_dir / "packed-refs");
  if (!packed) return std::nullopt;
  for (std::string_view line : lines_of(*packed)) {
    // "#" starts the header, and "^" gives the commit behind the annotated tag on the line above;
    // neither names a ref.
    if (!line.empty() && (line.front() == '#' || line.front() == '^')) continue;
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    if (line.substr(blank + 1) == ref && is_hash40(line.substr(0, blank))) return std::string(line.substr(0, blank));
  }
  return std::nullopt;
}

std::optional<GitHead> read_git_head(const std::filesystem::path& root) {
  const auto dirs = find_git_dir(root);
  if (!dirs) return std::nullopt;
  const auto text = read_text(dirs->git_dir / "HEAD");
  if (!text) return std::nullopt;
  const std::string_view head = base::trim_unicode_space(*text);
  if (head.size() < 4) return std::nullopt;
  if (head.rfind("ref:", 0) == 0) {
    const std::string_view ref = base::trim_unicode_space(head.substr(4));
    auto commit = read_packed_ref(dirs->common_dir, ref);
    // A branch without a commit yet has no ref to find, so the whole result is empty.
    if (!commit) return std::nullopt;
    GitHead out{std::move(*commit), std::nullopt};
    constexpr std::string_view kHeads = "refs/heads/";
    // A ref outside refs/heads/ still yields its commit, but no branch.
    if (ref.rfind(kHeads, 0) == 0) out.branch = std::string(ref.substr(kHeads.size()));
    return out;
  }
  if (!is_hash40(head)) return std::nullopt;
  return GitHead{std::string(head), std::nullopt};
}

std::string git_head_label(const GitHead& head) {
  if (head.branch) return *head.branch;
  return "HEAD@" + head.commit.substr(0, 12);
}

}  // namespace tq::sources
