// Exclusive locks on whole files (flock), held by an object. The
// lock belongs to one open file description: a second attempt in this same
// process (through its own open) is refused like one from another process,
// closing some other descriptor of the file leaves the lock alone, and the
// kernel drops it when the holder closes it or dies. Descriptors are
// close-on-exec, so child processes never carry a lock past its holder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/result.h"
#include "platform/platform_error.h"
#include "platform/unique_fd.h"

namespace tq::platform {

enum class LockFileOpen {
  kCreate,    // create the lock file (mode 0600) when missing
  kExisting,  // a missing lock file is an error (ENOENT)
};

class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  int native_handle() const { return fd_.get(); }
  // Gives the lock up now; destruction does the same.
  void release() { fd_.reset(); }
  bool held() const { return fd_.valid(); }

 private:
  friend Result<std::optional<FileLock>, PlatformError> try_lock_file(
      const std::filesystem::path&, LockFileOpen);
  friend Result<FileLock, PlatformError> lock_file_waiting(const std::filesystem::path&, LockFileOpen);
  friend Result<std::optional<FileLock>, PlatformError> lock_file_until(const std::filesystem::path&,
                                                                        std::chrono::steady_clock::time_point,
                                                                        LockFileOpen);
  FileLock(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  UniqueFd fd_;
};

// Opens `path` read-write (never truncating) and takes an exclusive lock
// without waiting. Gives the held lock; none when another open file
// description holds it (busy); an error when the file cannot be opened or the
// lock call fails for another reason than contention.
Result<std::optional<FileLock>, PlatformError> try_lock_file(
    const std::filesystem::path& path, LockFileOpen open = LockFileOpen::kCreate);

// The lock of a single running instance, whose failure must not stop the
// program: the file stays open whatever the lock call answers, and only
// contention is told apart from the other failures, which the caller
// ignores. An error only when the file cannot be opened.
struct InstanceLock {
  enum class State { kHeld, kBusy, kNotLocked };
  State state = State::kNotLocked;
  UniqueFd file;  // kept open for the life of the instance, held or not
};
Result<InstanceLock, PlatformError> try_lock_instance_file(const std::filesystem::path& path);

// The same lock, waiting as long as another holder keeps it. For locks that
// are held only for a short update (a registry file) and never while the
// holder waits for anything else.
Result<FileLock, PlatformError> lock_file_waiting(const std::filesystem::path& path,
                                                  LockFileOpen open = LockFileOpen::kCreate);

// The same lock, waiting for another holder until `deadline` at the latest:
// none when it is still held then. The file is opened once and asked again
// every few milliseconds, so a holder that lets go is followed at once
// without a thread blocked in the kernel past the caller's deadline.
Result<std::optional<FileLock>, PlatformError> lock_file_until(const std::filesystem::path& path,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               LockFileOpen open = LockFileOpen::kCreate);

// Whether some open file description holds a whole-file lock on `path`,
// asked without taking the lock: the kernel's lock table is read, so a
// holder that is about to lock (a daemon starting up) never finds it taken
// by the question. False when the file does not exist.
Result<bool, PlatformError> file_lock_is_held(const std::filesystem::path& path);

}  // namespace tq::platform
