#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/core.h>

#include "base/log.h"
#include "base/object_key.h"

namespace tq::base {
namespace {

namespace fs = std::filesystem;

FileError error_at(const fs::path& path) { return FileError::from_errno(errno, path.string()); }

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result, which for a written file can carry
  // a deferred write error.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

// The codes of link(2) on a file system that has no hard links.
bool hard_links_unsupported(int link_errno) {
  return link_errno == EPERM || link_errno == ENOTSUP || link_errno == EOPNOTSUPP || link_errno == EMLINK;
}

std::string_view entry_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// Opened without waiting: a named pipe or a device at the path would
// otherwise hold the reader until a writer comes, for ever.
int open_for_reading(const fs::path& path, int extra_flags) {
  return open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
}

FileError over_cap(const fs::path& path, size_t cap, std::optional<uint64_t> size) {
  std::string reason =
      size ? fmt::format("it is {} bytes, over the {}-byte cap for this file, so it was not read", *size, cap)
           : fmt::format("it grew past the {}-byte cap for this file while it was read, so it was not read", cap);
  return FileError::refused(EFBIG, path.string(), std::move(reason));
}

// The size of an open file that is fit to be read whole: a regular file
// of at most `cap` bytes.
Result<size_t, FileError> size_to_read(int fd, const fs::path& path, size_t cap) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_err(error_at(path));
  if (!S_ISREG(st.st_mode)) {
    return make_err(FileError::refused(
        EINVAL, path.string(), fmt::format("it is {}, not a regular file, so it was not read", entry_kind(st.st_mode))));
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > cap) return make_err(over_cap(path, cap, size));
  return static_cast<size_t>(size);
}

}  // namespace

Status<FileError> write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool flush) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return make_err(FileError::from_errno(EEXIST, path.string()));
  const fs::path tmp = with_suffix(path, "." + ObjectKey::generate().to_string() + ".tmp");
  Fd fd(open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return make_err(error_at(path));
  const auto fail = [&](int saved) {
    ::unlink(tmp.c_str());
    return make_err(FileError::from_errno(saved, path.string()));
  };
  if (!write_all(fd.get(), bytes)) return fail(errno);
  if (flush && ::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  // A link is made only when the name is free, so an existing file is never
  // replaced, even by a writer that raced past the look above.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int link_errno = errno;
    if (!hard_links_unsupported(link_errno)) return fail(link_errno);
    if (::lstat(path.c_str(), &st) == 0) return fail(EEXIST);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  } else {
    ::unlink(tmp.c_str());
  }
  if (flush) fsync_dir(folder_of(path));
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string os_error_text(int os_code) {
  return fmt::format("{} (os error {})", std::system_category().message(os_code), os_code);
}

FileError FileError::refused(int os_code, std::string path, std::string reason) {
  FileError error = from_errno(os_code, std::move(path));
  error.reason = std::move(reason);
  return error;
}

std::string FileError::message() const { return reason.empty() ? os_error_text(os_code) : reason; }

FileError FileError::from_errno(int os_code, std::string path) {
  FileError error;
  error.os_code = os_code;
  error.path = std::move(path);
  switch (os_code) {
    case ENOENT: error.kind = Kind::kNotFound; break;
    case EEXIST: error.kind = Kind::kAlreadyExists; break;
    case EACCES:
    case EPERM: error.kind = Kind::kPermissionDenied; break;
    default: error.kind = Kind::kOther; break;
  }
  return error;
}

Result<std::string, FileError> read_file(const fs::path& path, size_t cap) {
  Fd fd(open_for_reading(path, 0));
  if (fd.get() < 0) return make_err(error_at(path));
  // A folder fails as reading one always did, in the system's words with
  // its code, which callers of a whole-file read pass on as they stand.
  if (struct stat st {}; ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
    return make_err(FileError::from_errno(EISDIR, path.string()));
  TQ_ASSIGN_OR_RETURN(const size_t size, size_to_read(fd.get(), path, cap));
  std::string bytes;
  bytes.reserve(size);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(error_at(path));
    }
    if (n == 0) break;
    // A file that grows while it is read stops at its cap all the same.
    if (static_cast<size_t>(n) > cap - bytes.size()) return make_err(over_cap(path, cap, std::nullopt));
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

Status<FileError> read_file_into(const fs::path& path, size_t cap,
                                 const std::function<std::span<uint8_t>(size_t size)>& buffer_for) {
  Fd fd(open_for_reading(path, O_NOFOLLOW));
  if (fd.get() < 0) return make_err(error_at(path));
  TQ_ASSIGN_OR_RETURN(const size_t size, size_to_read(fd.get(), path, cap));
  const std::span<uint8_t> out = buffer_for(size);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(error_at(path));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  uint8_t extra = 0;
  ssize_t more = 0;
  do {
    more = ::read(fd.get(), &extra, 1);
  } while (more < 0 && errno == EINTR);
  if (done != out.size() || more != 0) return make_err(FileError::from_errno(EAGAIN, path.string()));
  return {};
}

fs::path temporary_path_for(const fs::path& target) { return with_suffix(target, ".tmp"); }

Status<FileError> write_file_atomic(const fs::path& target, std::string_view bytes,
                                    const AtomicWriteOptions& options) {
  fs::path tmp;
  if (options.unique_temporary) {
    tmp = with_suffix(target, "." + ObjectKey::generate().to_string() + ".tmp");
  } else {
    tmp = temporary_path_for(target);
    // A crash between create and rename leaves the temporary file behind;
    // with exclusive creation it would block every later write, so it goes
    // first. A link planted there is removed, never followed.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return make_err(error_at(tmp));
  }

  Fd fd(open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (fd.get() < 0) return make_err(error_at(tmp));

  const auto fail = [&tmp](int saved_errno) {
    ::unlink(tmp.c_str());
    return make_err(FileError::from_errno(saved_errno, tmp.string()));
  };
  if (!write_all(fd.get(), bytes)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    return make_err(FileError::from_errno(saved, target.string()));
  }
  fsync_dir(folder_of(target));
  return {};
}

Result<fs::path, FileError> set_aside_corrupt(const fs::path& path, uint64_t first_n) {
  // Give up after this many taken names rather than loop without end.
  constexpr uint64_t kMaxTries = 100000;
  for (uint64_t i = 0; i < kMaxTries; ++i) {
    const uint64_t n = first_n + i;
    if (n < first_n) break;  // wrapped around
    const fs::path candidate = with_suffix(path, ".corrupt-" + std::to_string(n));
    // A hard link is created only when the name is free, so a set-aside file
    // that already exists is never replaced.
    if (::link(path.c_str(), candidate.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(candidate.c_str());
        return make_err(FileError::from_errno(saved, path.string()));
      }
      fsync_dir(folder_of(path));
      return candidate;
    }
    const int link_errno = errno;
    if (link_errno == EEXIST) continue;
    if (link_errno == ENOENT) return make_err(FileError::from_errno(ENOENT, path.string()));
    if (!hard_links_unsupported(link_errno))
      return make_err(FileError::from_errno(link_errno, candidate.string()));
    // The file system has no hard links: check, then rename.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return make_err(error_at(candidate));
    if (::rename(path.c_str(), candidate.c_str()) != 0) return make_err(error_at(path));
    fsync_dir(folder_of(path));
    return candidate;
  }
  return make_err(FileError::from_errno(EEXIST, path.string()));
}

void fsync_dir(const fs::path& dir) {
  static std::atomic<bool> warned{false};
  int failure = 0;
  Fd fd(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    failure = errno;
  } else if (::fsync(fd.get()) != 0) {
    failure = errno;
  }
  if (failure != 0 && !warned.exchange(true)) {
    log_untagged(
        "tavelquorn: could not flush a directory entry at {} ({}); directory-entry durability after a "
        "crash is weaker for the rest of this process's lifetime. Some file systems do not support "
        "flushing a directory, so this is not treated as fatal.",
        dir.string(), os_error_text(failure));
  }
}

}  // namespace tq::base
