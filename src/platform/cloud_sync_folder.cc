/*
 * Decides by whole path components whether a path lies below a cloud client's folder in the home
 * folder, after making both paths absolute and lexically normal without resolving symbolic links;
 * the one-argument form asks the mount table only when that test says no.
 */
#include "platform/cloud_sync_folder.h"

#include <system_error>

#include "platform/mount_table.h"
#include "platform/user_folders.h"

namespace tq::platform {

namespace fs = std::filesystem;

namespace {

bool is_under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    // Whole components are compared, so /home/u/Dropbox2 does not count as under /home/u/Dropbox.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

fs::path absolute_normal(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  return abs.lexically_normal();
}

}  // namespace

bool cloud_sync_folder_of(const fs::path& path, const std::optional<fs::path>& home) {
  if (!home || home->empty()) return false;
  const fs::path target = absolute_normal(path);
  const fs::path base = absolute_normal(*home);
  for (const char* name : {"Dropbox", "OneDrive", "Google Drive", "iCloudDrive"})
    if (is_under(target, base / name)) return true;
  if (!is_under(target, base)) return false;
  // The first component below the home folder.
  auto it = target.begin();
  // With the home folder /home/u, the steps pass "/", "home" and "u", which leaves the iterator at
  // "OneDrive - Work" for /home/u/OneDrive - Work/a.
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (!b->empty()) ++it;
  }
  // The end is reached when the target is the home folder itself.
  return it != target.end() && it->string().starts_with("OneDrive");
}

bool cloud_sync_folder_of(const fs::path& path) {
  return cloud_sync_folder_of(path, home_dir()) || on_cloud_drive_mount(path);
}

}  // namespace tq::platform
