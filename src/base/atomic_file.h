// Small files read whole and replaced whole: state and settings files,
// secrets, markers. A replacement is written to a temporary file beside the
// target, flushed, and renamed over it, so a reader sees the old file or the
// new one, never a mixture; an unreadable state file is set aside under a
// ".corrupt-<n>" name instead of being overwritten. Touches only the files
// and folders it is given (plus their temporary and set-aside names).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::base {

// A failed file operation: what kind, the operating system's code, the
// path it concerned, and for a refusal the system's codes do not explain
// (a named pipe where a file should be, a file over its cap) the words.
struct FileError {
  enum class Kind { kNotFound, kAlreadyExists, kPermissionDenied, kOther };
  Kind kind = Kind::kOther;
  int os_code = 0;
  std::string path;
  std::string reason;

  bool not_found() const { return kind == Kind::kNotFound; }
  // The reason when there is one, else the system's message followed by
  // " (os error N)".
  std::string message() const;

  static FileError from_errno(int os_code, std::string path);
  // A refusal with its reason in words, classed by `os_code`.
  static FileError refused(int os_code, std::string path, std::string reason);
};

// "<system message> (os error N)" for an errno value.
std::string os_error_text(int os_code);

// Writes every byte to an open descriptor, retrying interrupted and short
// writes; false with errno set when a write fails.
bool write_all(int fd, std::string_view bytes);

// Creates `path` as a new file (never an existing one, kAlreadyExists;
// never through a link) with `mode` holding `bytes`, flushed to the disk
// when `flush`. The bytes are written under a temporary name beside it and
// linked into place, so `path` only ever holds all of them; a failed write
// (a full disk) leaves nothing behind.
Status<FileError> write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                 bool flush = true);

inline constexpr size_t kNoReadCap = static_cast<size_t>(-1);

// The whole content of a regular file, links followed. A missing file is
// FileError::kNotFound. It is opened without waiting, so a named pipe or a
// device at the path never blocks; anything but a regular file is refused
// (EINVAL), and so is a file of more than `cap` bytes (EFBIG), each with a
// reason in words.
Result<std::string, FileError> read_file(const std::filesystem::path& path, size_t cap = kNoReadCap);

// Reads a small regular file straight into memory the caller hands out for
// its size (buffer_for(size), the size taken from the open file), with no
// buffer in between, for files whose bytes must not linger in memory
// (secrets). A link as the last component is not followed (ELOOP); as with
// read_file, a file that is not regular or is over `cap` bytes is refused,
// and one that changes size while it is read (EAGAIN) is an error. A
// missing file is FileError::kNotFound.
Status<FileError> read_file_into(const std::filesystem::path& path, size_t cap,
                                 const std::function<std::span<uint8_t>(size_t size)>& buffer_for);

struct AtomicWriteOptions {
  // Permission bits of the new file (the process umask still applies);
  // 0600 for secrets.
  mode_t mode = 0644;
  // Temporary name "<target>.<ULID>.tmp" instead of "<target>.tmp", for
  // files that more than one process may write at once.
  bool unique_temporary = false;
};

// "<target>.tmp": the temporary name of a replacement (foo.json -> foo.json.tmp).
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Replaces target with bytes: removes a leftover "<target>.tmp" of an
// earlier crash, creates the temporary file exclusively (never following a
// link), writes and flushes it, renames it over target and flushes the
// folder. On failure target is unchanged and the temporary file is removed.
// Writers of one target with the fixed temporary name must take turns
// (the file's lock); unique_temporary lets them overlap.
Status<FileError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                    const AtomicWriteOptions& options = {});

// Renames an unreadable state file to "<path>.corrupt-<n>", n being the
// smallest number from first_n on that names nothing yet, and gives the new
// path. A name that exists is never overwritten.
Result<std::filesystem::path, FileError> set_aside_corrupt(const std::filesystem::path& path,
                                                           uint64_t first_n = 1);

// Makes creations, renames and deletions in a folder durable. Never fails:
// the first failure in the process is reported on standard error, later
// ones are silent, since some file systems cannot flush a folder.
void fsync_dir(const std::filesystem::path& dir);

}  // namespace tq::base
