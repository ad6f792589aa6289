/*
 * Takes exclusive flock locks on whole files and ties each one to the descriptor that took it. The
 * locking functions open the file anew through open_lock_file and differ in how they meet
 * contention: give up, report busy, block, or poll until a deadline. On success the descriptor
 * moves into the returned object, which then keeps the lock. file_lock_is_held stands apart: it
 * takes no lock and looks the file up in the kernel's table by device and inode. Nothing here
 * deletes a lock file, so the mere presence of one does not mean that it is locked.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tq::platform {

namespace {

Result<UniqueFd, PlatformError> open_lock_file(const std::filesystem::path& path, LockFileOpen open) {
  int flags = O_RDWR | O_CLOEXEC | O_NOCTTY;
  if (open == LockFileOpen::kCreate) flags |= O_CREAT;
  // The mode matters only when this call creates the file, and the umask can narrow it further.
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return make_err(last_os_error());
  return fd;
}

// 0 when the lock is taken, else the errno of the refusal (EWOULDBLOCK
// when another holder has it).
int lock_without_waiting(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    // An interrupted call says nothing about the lock, so it is repeated; other codes go back to
    // the caller, which tells contention from failure.
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Result<std::optional<FileLock>, PlatformError> try_lock_file(const std::filesystem::path& path,
                                                             LockFileOpen open) {
  auto opened = open_lock_file(path, open);
  if (!opened.ok()) return make_err(std::move(opened).error());
  UniqueFd fd = std::move(opened).value();
  const int refused = lock_without_waiting(fd.get());
  if (refused == 0) return std::optional<FileLock>(FileLock(path, std::move(fd)));
  if (refused == EWOULDBLOCK) return std::optional<FileLock>();
  // last_os_error takes no argument, so the code is put back into errno for it.
  errno = refused;
  return make_err(last_os_error());
}

Result<InstanceLock, PlatformError> try_lock_instance_file(const std::filesystem::path& path) {
  auto opened = open_lock_file(path, LockFileOpen::kCreate);
  if (!opened.ok()) return make_err(std::move(opened).error());
  InstanceLock lock;
  lock.file = std::move(opened).value();
  const int refused = lock_without_waiting(lock.file.get());
  if (refused == 0) {
    lock.state = InstanceLock::State::kHeld;
  } else if (refused == EWOULDBLOCK) {
    // A refusal for another reason leaves the default kNotLocked, and the open file is still
    // handed back without an error.
    lock.state = InstanceLock::State::kBusy;
  }
  return lock;
}

Result<FileLock, PlatformError> lock_file_waiting(const std::filesystem::path& path, LockFileOpen open) {
  auto opened = open_lock_file(path, open);
  if (!opened.ok()) return make_err(std::move(opened).error());
  UniqueFd fd = std::move(opened).value();
  for (;;) {
    // Without LOCK_NB the thread sleeps in the kernel until the lock is free; a handled signal can
    // end the call early, and then it is made again on the same descriptor.
    if (::flock(fd.get(), LOCK_EX) == 0) return FileLock(path, std::move(fd));
    if (errno == EINTR) continue;
    return make_err(last_os_error());
  }
}

Result<std::optional<FileLock>, PlatformError> lock_file_until(const std::filesystem::path& path,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               LockFileOpen open) {
  constexpr auto kPoll = std::chrono::milliseconds(10);
  auto opened = open_lock_file(path, open);
  if (!opened.ok()) return make_err(std::move(opened).error());
  UniqueFd fd = std::move(opened).value();
  for (;;) {
    // The lock is tried before the clock is read, so a deadline already past still gets one
    // attempt.
    const int refused = lock_without_waiting(fd.get());
    if (refused == 0) return std::optional<FileLock>(FileLock(path, std::move(fd)));
    if (refused != EWOULDBLOCK) return make_err(os_error(refused));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<FileLock>();
    // With 4 ms left the sleep lasts 4 ms instead of 10, and one last attempt follows once the
    // deadline is reached.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
  }
}

Result<bool, PlatformError> file_lock_is_held(const std::filesystem::path& path) {
  struct stat info {};
  // Device and inode identify the file whatever name its holder opened it by.
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return make_err(last_os_error());
  }
  // Each line: "<n>: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF",
  // the device numbers in hexadecimal; "<n>: -> ..." lines are waiters.
  std::ifstream table("/proc/locks");
  if (!table) return make_err(PlatformError{ENOENT, "the kernel's lock table (/proc/locks) cannot be read"});
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    // Waiters have "->" where the kind would stand, and locks of other kinds, such as POSIX record
    // locks, are passed over as well.
    if (!(fields >> number >> kind) || kind == "->" || kind != "FLOCK") continue;
    // The access field is read but not compared, so a shared flock counts as held too.
    if (!(fields >> mode >> access >> pid >> file)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    // A field of 08:02:131 gives major 8, minor 2 and inode 131; the device must match as well
    // because inode numbers repeat across file systems.
    if (major == ::major(info.st_dev) && minor == ::minor(info.st_dev) && inode == info.st_ino) return true;
  }
  // The answer is a snapshot: a holder can come or go as soon as the table has been read.
  return false;
}

}  // namespace tq::platform
