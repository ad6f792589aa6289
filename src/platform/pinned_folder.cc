/*
 * Works on the entries of one folder through an open descriptor, so the work stays in that folder
 * even if its path is renamed or replaced meanwhile. open() and child() give the descriptor;
 * methods that take a name accept a single component and pass it with the descriptor to the *at
 * calls. A link under such a name is refused or handled as a link, not followed. Reading goes
 * through read_pieces(), and replace_file() writes through a temporary name and a rename.
 */
#include "platform/pinned_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tq::platform {
namespace {

// O_NOFOLLOW covers the last component only; links earlier in a path given to PinnedFolder::open()
// are followed.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A name handed to the *at calls must be one component: "..", "/" or an
// empty name would step out of the pinned folder.
bool is_one_component(std::string_view name) {
  // A zero byte would end the C string early: "a\0b" would act on "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

PlatformError bad_name() { return os_error_with_message(EINVAL, "a file name must be one path component"); }

// After a refused open: a link reads as ELOOP whatever the call said.
PlatformError open_failure(int dir_fd, const std::string& name, int code) {
  // Opening a link with the folder flags can report ENOTDIR, so the entry itself is looked at; if
  // it is no link, the code passed in stands.
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return os_error_with_message(ELOOP, "it is a symbolic link");
  }
  return os_error(code);
}

Status<PlatformError> write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(last_os_error());
    }
    // write() may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the 6
    // from offset 4.
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<PinnedFolder, PlatformError> PinnedFolder::open(const std::filesystem::path& path, bool create) {
  if (create) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return make_err(os_error(ec.value()));
    // EEXIST is accepted whatever holds the name; the open below refuses it unless it is a real
    // folder.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return make_err(last_os_error());
  }
  UniqueFd fd(::open(path.c_str(), kFolderFlags));
  if (!fd.valid()) {
    // Saved first, since the calls that build the error may change errno.
    const int code = errno;
    return make_err(open_failure(AT_FDCWD, path.string(), code));
  }
  return PinnedFolder(std::move(fd));
}

Result<EntryKind, PlatformError> PinnedFolder::entry_kind(std::string_view name) const {
  if (!is_one_component(name)) return make_err(bad_name());
  struct stat st {};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::kMissing;
    return make_err(last_os_error());
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  return EntryKind::kOther;
}

Result<EntryInfo, PlatformError> PinnedFolder::entry_info(std::string_view name) const {
  if (!is_one_component(name)) return make_err(bad_name());
  struct stat st {};
  EntryInfo info;
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return info;
    return make_err(last_os_error());
  }
  info.kind = S_ISLNK(st.st_mode)   ? EntryKind::kLink
              : S_ISDIR(st.st_mode) ? EntryKind::kFolder
              : S_ISREG(st.st_mode) ? EntryKind::kFile
                                    : EntryKind::kOther;
  info.size = static_cast<uint64_t>(st.st_size);
  info.modified_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.modified_nanos = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return info;
}

Result<PinnedFolder, PlatformError> PinnedFolder::child(std::string_view name, bool create) const {
  if (!is_one_component(name)) return make_err(bad_name());
  const std::string child_name(name);
  UniqueFd fd(::openat(fd_.get(), child_name.c_str(), kFolderFlags));
  if (!fd.valid() && errno == ENOENT && create) {
    // mkdirat never follows a link in the last component: it fails EEXIST.
    if (::mkdirat(fd_.get(), child_name.c_str(), 0755) != 0 && errno != EEXIST) return make_err(last_os_error());
    // Opened again even if mkdirat() reported EEXIST: another process may have made the entry in
    // between, and the flags decide whether it is a folder.
    fd.reset(::openat(fd_.get(), child_name.c_str(), kFolderFlags));
  }
  if (!fd.valid()) {
    const int code = errno;
    return make_err(open_failure(fd_.get(), child_name, code));
  }
  return PinnedFolder(std::move(fd));
}

// Readers of `name` find the old content or the whole new content, because the bytes go to
// `temp_name` and a rename puts them in place. `temp_name` must be unused: O_EXCL gives EEXIST for
// a leftover. An error from the last flush comes after the rename, so the new file is then already
// in place.
Status<PlatformError> PinnedFolder::replace_file(std::string_view name, std::string_view temp_name,
                                                 const std::vector<uint8_t>& bytes, uint32_t mode) const {
  if (!is_one_component(name) || !is_one_component(temp_name)) return make_err(bad_name());
  const std::string target(name);
  const std::string temp(temp_name);
  UniqueFd file(::openat(fd_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return make_err(last_os_error());
  // Used only once this call has created the temporary file; a failed create above returns
  // directly, so a file that was there before is not deleted.
  auto fail = [&](PlatformError error) -> Status<PlatformError> {
    file.reset();
    ::unlinkat(fd_.get(), temp.c_str(), 0);
    return make_err(std::move(error));
  };
  if (auto written = write_all(file.get(), bytes); !written.ok()) return fail(written.error());
  // Flushed before the rename, or a power cut could leave the new name on a file without its data.
  if (::fsync(file.get()) != 0) return fail(last_os_error());
  // release() gives up ownership first, so that neither fail() nor the destructor closes the
  // descriptor a second time.
  if (::close(file.release()) != 0) return fail(last_os_error());
  if (::renameat(fd_.get(), temp.c_str(), fd_.get(), target.c_str()) != 0) return fail(last_os_error());
  // The new name survives a power cut only once the folder is flushed.
  if (::fsync(fd_.get()) != 0) return make_err(last_os_error());
  return {};
}

Status<PlatformError> PinnedFolder::read_file_pieces(std::string_view name, std::span<uint8_t> buffer,
                                                     const std::function<bool(std::span<const uint8_t>)>& take) const {
  return read_pieces(name, buffer, take, false);
}

// Reads the file piece by piece into the one buffer, so a piece is valid only during its take()
// call. `buffer` must not be empty: read() would return 0, which counts as the end of the file.
Status<PlatformError> PinnedFolder::read_pieces(std::string_view name, std::span<uint8_t> buffer,
                                                const std::function<bool(std::span<const uint8_t>)>& take,
                                                bool unshared) const {
  if (!is_one_component(name)) return make_err(bad_name());
  const std::string file_name(name);
  // O_NONBLOCK: a FIFO put in the file's place must not block the open.
  UniqueFd fd(::openat(fd_.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    const int code = errno;
    return make_err(open_failure(fd_.get(), file_name, code));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_err(last_os_error());
  // Also turns away a FIFO, which O_NONBLOCK lets the open get past.
  if (!S_ISREG(st.st_mode)) return make_err(os_error_with_message(EINVAL, "it is not a regular file"));
  // Judged on the open file, so a name linked after the check changes nothing.
  if (unshared && st.st_nlink > 1) return make_err(os_error_with_message(EMLINK, "the file has another name"));
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(last_os_error());
    }
    if (n == 0) break;
    if (!take(buffer.first(static_cast<size_t>(n)))) return make_err(os_error_with_message(EFBIG, "the file is too big"));
  }
  return {};
}

Result<std::vector<uint8_t>, PlatformError> PinnedFolder::read_whole(std::string_view name, size_t cap,
                                                                     bool unshared) const {
  std::vector<uint8_t> out;
  uint8_t buffer[65536];
  const auto read = read_pieces(
      name, buffer,
      [&](std::span<const uint8_t> piece) {
        // The cap is inclusive: with a cap of 100000, pieces of 65536 and 34464 bytes fit, and one
        // byte more makes read_pieces() fail with EFBIG. The partial content is then dropped.
        if (out.size() + piece.size() > cap) return false;
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
      },
      unshared);
  if (!read.ok()) return make_err(read.error());
  return out;
}

Result<std::vector<uint8_t>, PlatformError> PinnedFolder::read_file(std::string_view name, size_t cap) const {
  return read_whole(name, cap, false);
}

Result<std::vector<uint8_t>, PlatformError> PinnedFolder::read_unshared_file(std::string_view name, size_t cap) const {
  return read_whole(name, cap, true);
}

// RENAME_NOREPLACE makes an existing `target_name` fail with EEXIST in the same step as the move,
// leaving no gap between a check and the rename.
Status<PlatformError> PinnedFolder::move_to(std::string_view name, const PinnedFolder& target,
                                            std::string_view target_name) const {
  if (!is_one_component(name) || !is_one_component(target_name)) return make_err(bad_name());
  if (::renameat2(fd_.get(), std::string(name).c_str(), target.fd_.get(), std::string(target_name).c_str(),
                  RENAME_NOREPLACE) != 0) {
    return make_err(last_os_error());
  }
  return {};
}

Result<UniqueFd, PlatformError> PinnedFolder::create_file(std::string_view name, uint32_t mode) const {
  if (!is_one_component(name)) return make_err(bad_name());
  UniqueFd file(
      ::openat(fd_.get(), std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return make_err(last_os_error());
  return file;
}

// Replaces `target_name` in one step. The file's own data is not flushed here, so a caller that
// needs it to survive a power cut must flush it first.
Status<PlatformError> PinnedFolder::rename_over(std::string_view name, const PinnedFolder& target,
                                                std::string_view target_name) const {
  if (!is_one_component(name) || !is_one_component(target_name)) return make_err(bad_name());
  if (::renameat(fd_.get(), std::string(name).c_str(), target.fd_.get(), std::string(target_name).c_str()) != 0) {
    return make_err(last_os_error());
  }
  // The folder that gains the name is flushed before the one that loses it, so the new name is on
  // disk before the old one's removal is forced there. An error from here on leaves the rename
  // done.
  if (::fsync(target.fd_.get()) != 0) return make_err(last_os_error());
  if (target.fd_.get() != fd_.get() && ::fsync(fd_.get()) != 0) return make_err(last_os_error());
  return {};
}

Status<PlatformError> PinnedFolder::remove_file(std::string_view name) const {
  if (!is_one_component(name)) return make_err(bad_name());
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return make_err(last_os_error());
  return {};
}


// Opening "." gives a descriptor with its own read position, so each call lists from the start.
Result<std::vector<std::string>, PlatformError> PinnedFolder::names() const {
  // fdopendir takes the descriptor it is given; hand it a duplicate.
  const int copy = ::openat(fd_.get(), ".", kFolderFlags);
  if (copy < 0) return make_err(last_os_error());
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int code = errno;
    ::close(copy);
    return make_err(os_error(code));
  }
  std::vector<std::string> out;
  for (;;) {
    // readdir() returns null both at the end and on an error; errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return make_err(os_error(code));
  return out;
}

// Empties the folder depth first, since AT_REMOVEDIR takes only an empty one. child() refuses a
// link as `name`, and links inside are unlinked, not entered. Each level keeps a descriptor open
// while its entries go. A failure stops the work with part of the tree possibly gone.
Status<PlatformError> PinnedFolder::remove_tree(std::string_view name) const {
  auto folder = child(name, false);
  if (!folder.ok()) return make_err(folder.error());
  const auto entries = folder->names();
  if (!entries.ok()) return make_err(entries.error());
  for (const auto& entry : *entries) {
    const auto kind = folder->entry_kind(entry);
    if (!kind.ok()) return make_err(kind.error());
    if (*kind == EntryKind::kFolder) {
      if (auto removed = folder->remove_tree(entry); !removed.ok()) return removed;
    } else if (*kind != EntryKind::kMissing) {
      if (auto removed = folder->remove_file(entry); !removed.ok()) return removed;
    }
  }
  // An entry added after the listing makes this fail with ENOTEMPTY.
  if (::unlinkat(fd_.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) return make_err(last_os_error());
  return {};
}

}  // namespace tq::platform
