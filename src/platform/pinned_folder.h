// A folder held by an open descriptor, and the file operations made relative
// to it: entering or creating a child folder, writing a file whole through a
// new temporary file and a rename, reading a file, and removing one. No name
// is ever followed when it is a symbolic link (openat with O_NOFOLLOW,
// fstatat without following), and every step after the first works from the
// descriptor rather than from a path, so a folder swapped for a link after a
// check cannot lead a write elsewhere. Owns only the descriptor it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/platform_error.h"
#include "platform/unique_fd.h"

namespace tq::platform {

enum class EntryKind { kMissing, kLink, kFolder, kFile, kOther };

struct EntryInfo {
  EntryKind kind = EntryKind::kMissing;
  uint64_t size = 0;
  int64_t modified_seconds = 0;  // since 1970; negative before
  int64_t modified_nanos = 0;
};

class PinnedFolder {
 public:
  // The folder at `path`, its last component not followed: a link there
  // fails with ELOOP. With `create`, the folder and its missing parents are
  // made first (the parents by path: they lie outside what is protected).
  static Result<PinnedFolder, PlatformError> open(const std::filesystem::path& path, bool create);

  // What `name` (one component) is, not following a link.
  Result<EntryKind, PlatformError> entry_kind(std::string_view name) const;

  // The kind, size and last-write time of `name`, not following a link.
  Result<EntryInfo, PlatformError> entry_info(std::string_view name) const;

  // The child folder `name`; ELOOP when it is a link, ENOENT when missing
  // and not `create`d.
  Result<PinnedFolder, PlatformError> child(std::string_view name, bool create) const;

  // Writes `bytes` to the new file `temp_name` (created exclusively, never
  // through a link), flushes it, renames it over `name` and flushes the
  // folder. On failure the temporary file is removed and `name` is as it was.
  // The rename replaces the name itself: a link there is replaced, never
  // written through.
  Status<PlatformError> replace_file(std::string_view name, std::string_view temp_name,
                                     const std::vector<uint8_t>& bytes, uint32_t mode = 0644) const;

  // The bytes of the regular file `name`, at most `cap` (EFBIG beyond it).
  // A link gives ELOOP, anything but a regular file EINVAL.
  Result<std::vector<uint8_t>, PlatformError> read_file(std::string_view name, size_t cap) const;

  // read_file for a file no other name shares: one with a second hard link
  // gives EMLINK, since that link may be any file of the same file system
  // (a folder the caller keeps from outside eyes, say) under a harmless name.
  Result<std::vector<uint8_t>, PlatformError> read_unshared_file(std::string_view name, size_t cap) const;

  // Reads the regular file `name` through `buffer`, handing each piece to
  // `take` in order; `take` answering false stops the read with EFBIG. A
  // link gives ELOOP, anything but a regular file EINVAL.
  Status<PlatformError> read_file_pieces(std::string_view name, std::span<uint8_t> buffer,
                                         const std::function<bool(std::span<const uint8_t>)>& take) const;

  // Renames the entry `name` (a link itself, never its target) to
  // `target_name` in `target`, refusing with EEXIST when that name is taken.
  Status<PlatformError> move_to(std::string_view name, const PinnedFolder& target,
                                std::string_view target_name) const;

  // Creates the new file `name` for writing (exclusively, never through a
  // link); the caller writes, flushes and closes it.
  Result<UniqueFd, PlatformError> create_file(std::string_view name, uint32_t mode = 0644) const;

  // Renames `name` to `target_name` in `target`, replacing what is there (a
  // link there is replaced itself, never followed), then flushes both
  // folders.
  Status<PlatformError> rename_over(std::string_view name, const PinnedFolder& target,
                                    std::string_view target_name) const;

  // Removes the file `name` (never a folder).
  Status<PlatformError> remove_file(std::string_view name) const;

  // Removes the folder `name` and everything in it, each entry from the
  // descriptor of the folder that holds it: a link inside is removed, never
  // followed, and a folder swapped for a link mid-way is not entered.
  Status<PlatformError> remove_tree(std::string_view name) const;

  // The names in the folder (not "." or "..").
  Result<std::vector<std::string>, PlatformError> names() const;

  int fd() const { return fd_.get(); }

 private:
  explicit PinnedFolder(UniqueFd fd) : fd_(std::move(fd)) {}
  Status<PlatformError> read_pieces(std::string_view name, std::span<uint8_t> buffer,
                                    const std::function<bool(std::span<const uint8_t>)>& take, bool unshared) const;
  Result<std::vector<uint8_t>, PlatformError> read_whole(std::string_view name, size_t cap, bool unshared) const;
  UniqueFd fd_;
};

}  // namespace tq::platform
