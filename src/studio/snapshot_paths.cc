/*
 * Screens snapshot paths in two passes: the first applies the file limit and drops repeated fold
 * keys, the second drops files whose key is also a folder of another path. The second needs the
 * complete list of keys, because the clashing path may come later.
 */
#include "studio/snapshot_paths.h"

#include "base/unicode_case.h"
#include "studio/project_paths.h"

namespace tq::studio {

bool is_safe_snapshot_path(std::string_view path) {
  if (path == ".tavelquorn/transcript.json") return true;
  const auto cleaned = clean_relative_path(path);
  // Rejoining the cleaned parts and comparing rejects any spelling that cleaning would alter.
  return cleaned.ok() && join_components(*cleaned) == path;
}

std::string path_fold_key(std::string_view path) { return base::normalize_nfc(path); }

std::unordered_set<std::string> fold_folder_set(const std::vector<std::string>& fold_keys) {
  std::unordered_set<std::string> folders;
  for (const auto& key : fold_keys) {
    size_t slash = key.rfind('/');
    while (slash != std::string::npos) {
      // A prefix already present brings all of its own prefixes with it.
      if (!folders.insert(key.substr(0, slash)).second) break;
      // At 0, slash - 1 would wrap to the largest size_t and restart the search from the end.
      if (slash == 0) break;
      slash = key.rfind('/', slash - 1);
    }
  }
  return folders;
}

ScreenedPaths screen_backup_paths(const std::vector<std::string>& paths) {
  ScreenedPaths out;
  std::unordered_set<std::string> seen;
  std::vector<std::string> accepted_keys;
  for (const auto& path : paths) {
    if (out.accepted.size() >= kMaxSnapshotFiles) {
      out.problems.push_back({path, "more than " + std::to_string(kMaxSnapshotFiles) + " files"});
      continue;
    }
    std::string key = path_fold_key(path);
    if (!seen.insert(key).second) {
      out.problems.push_back({path, "its name matches another file's once capitals are ignored"});
      continue;
    }
    out.accepted.push_back(path);
    // Both vectors grow together, so index i below means the same path in each.
    accepted_keys.push_back(std::move(key));
  }
  const auto folders = fold_folder_set(accepted_keys);
  std::vector<std::string> kept;
  for (size_t i = 0; i < out.accepted.size(); ++i) {
    // Given a, a/b and a/b/c, the folders are a and a/b, so only a/b/c is kept.
    if (folders.contains(accepted_keys[i])) {
      out.problems.push_back({out.accepted[i], "a folder has the same name"});
    } else {
      kept.push_back(std::move(out.accepted[i]));
    }
  }
  out.accepted = std::move(kept);
  return out;
}

}  // namespace tq::studio
