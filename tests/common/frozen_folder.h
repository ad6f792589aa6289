// A folder made to refuse every change for a while, for root too (which
// ignores permissions): without root its write permission is taken away,
// as root it gets the immutable attribute where the file system has it.
// Shows what code does with a file it can neither replace nor move.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tq::testing {

// False when this file system cannot make the folder refuse changes.
inline bool freeze_folder(const std::filesystem::path& folder, bool frozen) {
  if (::geteuid() != 0) return ::chmod(folder.c_str(), frozen ? 0500 : 0700) == 0;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = frozen ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace tq::testing
