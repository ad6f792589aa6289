/*
 * Fills a FileVersions from separate lookups in the folder; a failed listing or stat leaves the
 * modification time empty instead of failing the call.
 */
#include "store/file_versions.h"

#include "store/segment_file.h"

namespace tq::store {

FileVersions read_file_versions(const fs::path& dir, FileSystem& fsys) {
  FileVersions versions;
  versions.segments = newest_segment_version(dir, fsys);
  versions.newest_checkpoint = newest_checkpoint_version(dir, fsys);
  // Taking the last id as the newest relies on the list being in ascending order.
  if (auto ids = list_checkpoint_ids(dir, fsys); ids.ok() && !ids->empty()) {
    if (auto info = fsys.stat(checkpoint_file_path(dir, ids->back())); info.ok() && info->exists)
      versions.newest_checkpoint_modified_ms = info->modified_unix_ms;
  }
  return versions;
}

}  // namespace tq::store
