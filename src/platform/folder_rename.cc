/*
 * Renames or swaps two names in one atomic renameat2 call and then flushes the parent folders, so
 * that success means the new names are durable as well as visible.
 */
#include "platform/folder_rename.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace tq::platform {

namespace fs = std::filesystem;

namespace {

fs::path parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare name such as "a.txt" has an empty parent path, which open would refuse; "." names the
  // same folder.
  return parent.empty() ? fs::path(".") : parent;
}

// The new names are entries of the parent folders; they are durable only
// once those folders are flushed.
Status<PlatformError> sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_err(last_os_error());
  const UniqueFd held(fd);
  if (::fsync(fd) != 0) return make_err(last_os_error());
  return {};
}

Status<PlatformError> rename_with(const fs::path& from, const fs::path& to, unsigned int flags) {
  // An error from here means that nothing was renamed, but an error from the flushes below comes
  // after the names have changed, so a caller cannot take every failure as "unchanged".
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) return make_err(last_os_error());
  TQ_TRY(sync_folder(parent_of(to)));
  // The source folder lost or changed an entry too; within a single folder the first flush covers
  // both names.
  if (parent_of(from) != parent_of(to)) TQ_TRY(sync_folder(parent_of(from)));
  return {};
}

}  // namespace

Status<PlatformError> rename_no_replace(const fs::path& from, const fs::path& to) {
  // An existing target makes the call fail with EEXIST, with no gap between check and rename.
  return rename_with(from, to, RENAME_NOREPLACE);
}

Status<PlatformError> exchange_names(const fs::path& a, const fs::path& b) {
  // Both names must exist, and neither is missing at any moment of the swap.
  return rename_with(a, b, RENAME_EXCHANGE);
}

}  // namespace tq::platform
