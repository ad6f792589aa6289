// The real FileSystem over POSIX file descriptors. Every descriptor is
// close-on-exec so that child processes never inherit store files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>

#include "base/text.h"
#include "platform/file_lock.h"
#include "store/file_system.h"

namespace tq::store {

namespace {

// These modes apply only when a file or folder is created, and the process's umask can take
// further bits away; one that exists keeps its permissions.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// Paths in messages are escaped: a folder name may hold control characters.
std::string shown(const fs::path& path) { return base::displayable_text(path.string()); }

// Sole owner of a descriptor, closed on every way out of a scope. Copying is deleted because a
// second owner would close the same number again, by then perhaps belonging to another open file.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Asks the descriptor, not the path, so a file renamed or removed while open is still measured;
// the path serves the message alone.
IoResult<uint64_t> fd_length(int fd, const fs::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return make_err(IoError::from_os(errno, "reading the length of " + shown(path)));
  return static_cast<uint64_t>(st.st_size);
}

// One mmap of a file's first bytes and of room past its end: a segment that
// is still appended to grows into the room without being mapped again.
class PosixRegion {
 public:
  // Takes over a successful mmap. `reserved` must be the length given to mmap, so that munmap
  // gives back the room past the file's end as well.
  PosixRegion(void* base, size_t reserved) : base_(base), reserved_(reserved) {}
  ~PosixRegion() { ::munmap(base_, reserved_); }
  PosixRegion(const PosixRegion&) = delete;
  PosixRegion& operator=(const PosixRegion&) = delete;
  uint8_t* base() const { return static_cast<uint8_t*>(base_); }
  size_t reserved() const { return reserved_; }

 private:
  void* base_;
  size_t reserved_;
};

// The address space a mapping of `length` bytes takes: as much room again
// past the file's end (at least kLeastMappingRoom), in whole pages. Only
// touched pages cost memory; bytes past the file's end are never read.
constexpr size_t kLeastMappingRoom = size_t{64} << 20;

// With 4 KiB pages, 10 MiB gets the least room of 64 MiB and takes 74 MiB, while 100 MiB takes 200
// MiB. Where the bare length comes back there is no room to grow into, and extended_to soon
// answers null.
size_t mapping_room_for(size_t length) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t room = std::max(length, kLeastMappingRoom);
  if (length > SIZE_MAX / 2 - room) return length;
  return (length + room + page - 1) / page * page;
}

// A view of the first size_ bytes of a shared region. Views of different sizes can hold the same
// region, which is unmapped when the last of them goes.
class PosixMapping final : public MappedBytes {
 public:
  PosixMapping(std::shared_ptr<const PosixRegion> region, size_t size) : region_(std::move(region)), size_(size) {}
  const uint8_t* data() const override { return region_->base(); }
  size_t size() const override { return size_; }
  void release(size_t offset, size_t length) const override {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // The start rounds up and the end down, so a page only partly inside the range stays. With
    // 4096-byte pages, offset 1000 and length 10000 give 4096 to 8192: one page is dropped.
    const size_t from = (offset + page - 1) / page * page;
    const size_t to = std::min(offset + length, size_) / page * page;
    // The mapping is read-only: dropping its pages loses nothing.
    if (from < to) ::madvise(region_->base() + from, to - from, MADV_DONTNEED);
  }
  // Replaces the MADV_RANDOM set by map_read_only. The advice belongs to the pages, so other views
  // of the same region are read under it too.
  void read_in_order() const override { ::madvise(region_->base(), size_, MADV_SEQUENTIAL); }
  std::shared_ptr<const MappedBytes> extended_to(size_t length) const override {
    // Checks only the room, not the file: the caller must know that the file already holds
    // `length` bytes, since touching a page past its end raises SIGBUS.
    if (length < size_ || length > region_->reserved()) return nullptr;
    return std::make_shared<PosixMapping>(region_, length);
  }

 private:
  std::shared_ptr<const PosixRegion> region_;
  size_t size_;
};

class PosixFile final : public WritableFile {
 public:
  PosixFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

  IoResult<size_t> read_at(uint64_t offset, uint8_t* out, size_t n) const override {
    size_t done = 0;
    // pread may return less than asked before the end, so the loop goes on until n bytes or a read
    // of 0. Asking for 100 bytes where 60 remain reads 60, then 0, and returns 60; read_exact_at
    // relies on this.
    while (done < n) {
      ssize_t r = ::pread(fd_.get(), out + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return make_err(IoError::from_os(errno, "reading " + shown(path_)));
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  IoResult<uint64_t> length() const override { return fd_length(fd_.get(), path_); }

  std::shared_ptr<const MappedBytes> map_read_only(uint64_t length) const override {
    // mmap refuses a length of zero; the second test matters where size_t is narrower than 64
    // bits.
    if (length == 0 || length > SIZE_MAX) return nullptr;
    auto actual = fd_length(fd_.get(), path_);
    // mmap itself would accept a length past the file's end and the failure would come only when
    // the bytes are touched, so it is checked here.
    if (!actual.ok() || *actual < length) return nullptr;
    const size_t size = static_cast<size_t>(length);
    size_t reserved = mapping_room_for(size);
    // MAP_SHARED lets bytes appended later through a descriptor show in this mapping, which
    // growing it in place depends on.
    void* base = ::mmap(nullptr, reserved, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (base == MAP_FAILED && reserved != size) {
      // Short of address space: the file's bytes alone.
      reserved = size;
      base = ::mmap(nullptr, reserved, PROT_READ, MAP_SHARED, fd_.get(), 0);
    }
    if (base == MAP_FAILED) return nullptr;
    // Records are read one here, one there: reading ahead would only evict.
    ::madvise(base, reserved, MADV_RANDOM);
    return std::make_shared<PosixMapping>(std::make_shared<PosixRegion>(base, reserved), size);
  }

  IoResult<size_t> write_at(uint64_t offset, const uint8_t* data, size_t n) override {
    // Only an interrupted call is repeated. A short write is returned as it is, and write_all_at
    // carries on from there.
    for (;;) {
      ssize_t w = ::pwrite(fd_.get(), data, n, static_cast<off_t>(offset));
      if (w < 0) {
        if (errno == EINTR) continue;
        return make_err(IoError::from_os(errno, "writing " + shown(path_)));
      }
      return static_cast<size_t>(w);
    }
  }

  IoStatus sync() override {
    // fdatasync flushes the data and the metadata needed to read it back, such as a new length,
    // but not the times. A newly created file's name needs sync_dir on its folder besides.
    while (::fdatasync(fd_.get()) != 0) {
      if (errno == EINTR) continue;
      return make_err(IoError::from_os(errno, "flushing " + shown(path_)));
    }
    return {};
  }

  void start_writeback(uint64_t offset, uint64_t n) override {
    // A refusal only means the sync will have more to do.
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
  }

  // Growing fills the new part with zero bytes; cutting short makes mapped pages past the new end
  // untouchable.
  IoStatus set_length(uint64_t length) override {
    while (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
      if (errno == EINTR) continue;
      return make_err(IoError::from_os(errno, "setting the length of " + shown(path_)));
    }
    return {};
  }

 private:
  Fd fd_;
  fs::path path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  IoResult<std::shared_ptr<ReadableFile>> open_readable(const fs::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_err(IoError::from_os(errno, "opening " + shown(path)));
    return std::shared_ptr<ReadableFile>(std::make_shared<PosixFile>(fd, path));
  }

  IoResult<std::unique_ptr<WritableFile>> open_writable(const fs::path& path, OpenMode mode) override {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link; links among the
    // parent folders are still followed.
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    switch (mode) {
      // O_EXCL makes the check and the creation one step, so of two writers choosing the same name
      // only one succeeds.
      case OpenMode::kCreateNew: flags |= O_CREAT | O_EXCL; break;
      case OpenMode::kCreateOrTruncate: flags |= O_CREAT | O_TRUNC; break;
      case OpenMode::kCreateOrKeep: flags |= O_CREAT; break;
      case OpenMode::kExisting: break;
    }
    int fd = ::open(path.c_str(), flags, kFileMode);
    if (fd < 0) return make_err(IoError::from_os(errno, "opening " + shown(path)));
    return std::unique_ptr<WritableFile>(std::make_unique<PosixFile>(fd, path));
  }

  // Climbs to the nearest folder that exists, then creates downwards as the calls return: for
  // a/b/c with only a present, a/b is made first, then a/b/c. Nothing is synced here.
  IoStatus create_dirs(const fs::path& dir) override {
    if (dir.empty()) return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return make_err(IoError::from_os(ENOTDIR, "creating the folder " + shown(dir)));
    }
    fs::path parent = dir.parent_path();
    // A root folder is its own parent, so the comparison ends the recursion there.
    if (!parent.empty() && parent != dir) TQ_TRY(create_dirs(parent));
    // Another process may create the folder between the stat and the mkdir; EEXIST therefore
    // counts as success.
    if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST)
      return make_err(IoError::from_os(errno, "creating the folder " + shown(dir)));
    return {};
  }

  IoResult<std::vector<std::string>> list_dir(const fs::path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return make_err(IoError::from_os(errno, "listing " + shown(dir)));
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        // Kept before closedir, which may change errno.
        int err = errno;
        ::closedir(d);
        if (err != 0) return make_err(IoError::from_os(err, "listing " + shown(dir)));
        return names;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
  }

  IoResult<FileInfo> stat(const fs::path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // ENOTDIR means that a parent in the path is not a folder, so nothing can exist at the path
      // and it counts as missing.
      if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
      return make_err(IoError::from_os(errno, "examining " + shown(path)));
    }
    FileInfo info;
    info.exists = true;
    info.is_directory = S_ISDIR(st.st_mode);
    info.size = static_cast<uint64_t>(st.st_size);
    // Whole milliseconds, the rest cut off: 12 s and 345,678,901 ns give 12,345.
    info.modified_unix_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return info;
  }

  IoStatus remove_file(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) return make_err(IoError::from_os(errno, "removing " + shown(path)));
    return {};
  }

  // The target is replaced in one step, so a reader sees the old file or the new one. It fails
  // across file systems, and lasts through a power cut only after sync_dir.
  IoStatus rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return make_err(IoError::from_os(errno, "renaming " + shown(from) + " to " + shown(to)));
    return {};
  }

  // Replaces the default that briefly takes the lock, during which another process's try_lock
  // could fail.
  IoResult<bool> lock_is_held(const fs::path& path) override {
    auto held = platform::file_lock_is_held(path);
    if (!held.ok()) return make_err(IoError(IoErrorKind::Other, held.error().message));
    return held.value();
  }

  IoStatus sync_dir(const fs::path& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return make_err(IoError::from_os(errno, "opening the folder " + shown(dir)));
    // Closes the descriptor on the error return as well as on success.
    Fd guard(fd);
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      return make_err(IoError::from_os(errno, "flushing the folder " + shown(dir)));
    }
    return {};
  }
};

class PlatformLockHold final : public FileLockHold {
 public:
  explicit PlatformLockHold(platform::FileLock lock) : lock_(std::move(lock)) {}

 private:
  platform::FileLock lock_;
};

}  // namespace

// Three outcomes: an error, a success holding null when someone else has the lock, and a success
// holding the lock. Callers must test the pointer as well as ok().
IoResult<std::unique_ptr<FileLockHold>> FileSystem::try_lock(const fs::path& path, bool create) {
  auto tried = platform::try_lock_file(path, create ? platform::LockFileOpen::kCreate : platform::LockFileOpen::kExisting);
  if (!tried.ok()) {
    const platform::PlatformError& e = tried.error();
    if (e.code != 0) return make_err(IoError::from_os(e.code, "locking " + shown(path)));
    return make_err(IoError(IoErrorKind::Other, e.message));
  }
  if (!tried->has_value()) return std::unique_ptr<FileLockHold>();
  return std::unique_ptr<FileLockHold>(std::make_unique<PlatformLockHold>(std::move(**tried)));
}

IoResult<bool> FileSystem::lock_is_held(const fs::path& path) {
  // Without `create`, asking about a missing lock file does not leave an empty one behind.
  auto tried = try_lock(path, /*create=*/false);
  if (!tried.ok()) {
    if (tried.error().kind() == IoErrorKind::NotFound) return false;
    return make_err(std::move(tried).error());
  }
  return *tried == nullptr;  // a lock we obtained is let go at once
}

FileSystem& FileSystem::real() {
  // Built on first use, which C++ makes safe between threads; it has no fields, so all callers can
  // share it.
  static PosixFileSystem instance;
  return instance;
}

IoStatus read_exact_at(const ReadableFile& file, uint64_t offset, uint8_t* out, size_t n) {
  TQ_ASSIGN_OR_RETURN(size_t got, file.read_at(offset, out, n));
  if (got < n) return make_err(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  return {};
}

IoStatus write_all_at(WritableFile& file, uint64_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  // An empty span writes nothing and succeeds. Each pass moves on by what went out, so a write of
  // 0 must end the loop or it would never finish.
  while (done < bytes.size()) {
    TQ_ASSIGN_OR_RETURN(size_t w, file.write_at(offset + done, bytes.data() + done, bytes.size() - done));
    if (w == 0) return make_err(IoError(IoErrorKind::WriteZero, "seek_write wrote 0 bytes"));
    done += w;
  }
  return {};
}

std::string unique_temp_name(std::string_view stem, std::string_view suffix) {
  // One generator per thread needs no lock. The seed mixes the random device, the process id in
  // the upper half and the clock, so threads and processes differ even if one source repeats.
  static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                          (static_cast<uint64_t>(::getpid()) << 32) ^
                                          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  // Sixteen digits and the terminating zero; the format pads, so 255 becomes 00000000000000ff.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(rng()));
  std::string name(stem);
  name += '.';
  name += hex;
  name += suffix;
  return name;
}

uint64_t current_process_id() { return static_cast<uint64_t>(::getpid()); }

uint64_t unix_millis_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace tq::store
