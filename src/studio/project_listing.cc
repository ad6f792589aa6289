/*
 * Lists a project's files by recursing through open folder descriptors, recognises conflict-copy
 * names, and removes a new project that was never used. `walk_project_files` opens the starting
 * folder by path, and `walk_pinned` does the rest from descriptors, adding to the caller's `files`
 * and `too_deep`. An error stops the whole walk, but both collections keep what was added before
 * it. `list_project_files` starts with fresh ones and returns no partial list.
 */
#include "studio/project_listing.h"

#include <cerrno>
#include <system_error>

#include "platform/pinned_folder.h"
#include "studio/project_meta.h"
#include "studio/project_names.h"

namespace tq::studio {
namespace {

namespace fs = std::filesystem;

// The test applies at every level and to folders as well as files, so nothing below a folder with
// such a name is listed either.
bool skipped_name(const std::string& name) {
  return name == ".tavelquorn" || name == ".DS_Store" || name.ends_with(".tqtmp");
}

std::string slashed(const fs::path& relative) { return relative.generic_string(); }

// The length of "-<n>" with n from 2 to 999 without a leading zero at
// `at`, or 0.
size_t copy_number_length(std::string_view name, size_t at) {
  if (at >= name.size() || name[at] != '-') return 0;
  size_t end = at + 1;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  const std::string_view digits = name.substr(at + 1, end - at - 1);
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return 0;
  if (digits == "1") return 0;
  return end - at;
}

}  // namespace

namespace {

// Walks from the folder's descriptor: a folder swapped for a link after it
// was listed is refused by its O_NOFOLLOW open, so nothing from outside the
// project is ever listed.
Status<std::string> walk_pinned(const platform::PinnedFolder& folder, const fs::path& shown,
                                const std::string& relative, int depth, std::set<std::string>& files,
                                std::vector<std::string>& too_deep) {
  // The project folder has depth 0, so folders at depth 12 are still read and their subfolders, at
  // 13, are only recorded. This also bounds the recursion.
  if (depth >= kMaxProjectDepth) {
    too_deep.push_back(relative);
    return {};
  }
  const auto names = folder.names();
  if (!names.ok()) return make_err("cannot read the folder " + shown.string() + ": " + names.error().message);
  for (const std::string& name : *names) {
    if (skipped_name(name)) continue;
    const fs::path entry = shown / name;
    const auto kind = folder.entry_kind(name);
    if (!kind.ok()) return make_err("cannot read " + entry.string() + ": " + kind.error().message);
    // An entry can vanish between `names` and `entry_kind`; that counts as absent, not as an
    // error.
    if (*kind == platform::EntryKind::kLink || *kind == platform::EntryKind::kMissing) continue;
    const std::string child_relative = relative.empty() ? name : relative + "/" + name;
    if (*kind == platform::EntryKind::kFolder) {
      // Opened without creating, because a listing must not bring back a folder that was just
      // removed.
      auto child = folder.child(name, false);
      if (!child.ok()) {
        // Swapped for a link or removed since it was looked at.
        if (child.error().code == ELOOP || child.error().code == ENOENT) continue;
        return make_err("cannot read the folder " + entry.string() + ": " + child.error().message);
      }
      if (auto walked = walk_pinned(*child, entry, child_relative, depth + 1, files, too_deep); !walked.ok()) {
        return walked;
      }
      continue;
    }
    files.insert(child_relative);
  }
  return {};
}

}  // namespace

Status<std::string> walk_project_files(const fs::path& root, const fs::path& folder, int depth,
                                       std::set<std::string>& files, std::vector<std::string>& too_deep) {
  const std::string relative = slashed(folder.lexically_relative(root));
  if (depth >= kMaxProjectDepth) {
    too_deep.push_back(relative);
    return {};
  }
  const auto opened = platform::PinnedFolder::open(folder, false);
  if (!opened.ok()) return make_err("cannot read the folder " + folder.string() + ": " + opened.error().message);
  // `lexically_relative` gives "." when the folder is the root itself. It becomes empty here, as
  // otherwise every listed path would start with "./".
  return walk_pinned(*opened, folder, relative == "." ? std::string() : relative, depth, files, too_deep);
}

Result<ProjectFileList, std::string> list_project_files(const fs::path& project) {
  std::set<std::string> files;
  ProjectFileList out;
  if (auto walked = walk_project_files(project, project, 0, files, out.too_deep); !walked.ok()) {
    return make_err(walked.error());
  }
  // The set is already in byte order and free of duplicates, so copying it gives the order that
  // `ProjectFileList` promises.
  out.files.assign(files.begin(), files.end());
  return out;
}

std::vector<std::string> list_project_files_or_empty(const fs::path& project) {
  auto listed = list_project_files(project);
  return listed.ok() ? std::move(listed->files) : std::vector<std::string>{};
}

std::optional<std::string> conflict_copy_source(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view name = path.substr(folder.size());
  constexpr std::string_view kMark = ".conflict";
  // The search starts at 1 so that the source name is never left empty: ".conflict.txt" is not a
  // copy of ".txt". A mark that doesn't fit only moves the search on, so
  // "a.conflictx.conflict.txt" still gives "a.conflictx.txt".
  for (size_t at = name.find(kMark, 1); at != std::string_view::npos; at = name.find(kMark, at + 1)) {
    size_t after = at + kMark.size();
    if (after < name.size() && name[after] == '-') {
      const size_t number = copy_number_length(name, after);
      if (number == 0) continue;
      after += number;
    }
    // The mark must be followed by the end of the name or a dot. In "docs/a.conflict-12.txt" the
    // mark and "-12" are cut out, leaving "docs/a.txt".
    if (after == name.size() || name[after] == '.') {
      return std::string(folder) + std::string(name.substr(0, at)) + std::string(name.substr(after));
    }
  }
  return std::nullopt;
}

// The name alone is not enough: a file that merely looks like a copy doesn't count unless its
// source path is a key of `by_path`.
bool is_conflict_copy_of(std::string_view path, const std::map<std::string, std::string>& by_path) {
  const auto source = conflict_copy_source(path);
  return source && by_path.contains(*source);
}

bool discard_empty_new_project(const fs::path& root, std::string_view slug) {
  const auto folder = project_dir_for_slug(root, slug);
  if (!folder.ok()) return false;
  const auto meta = read_project_meta(*folder);
  // Without a readable record the folder stays, as it does once a version was synced or the record
  // names a file.
  if (!meta || meta->synced_version != 0 || !meta->files.empty()) return false;
  if (!list_project_files_or_empty(*folder).empty()) return false;
  const auto sites = platform::PinnedFolder::open(root, false);
  return sites.ok() && sites->remove_tree(slug).ok();
}

}  // namespace tq::studio
