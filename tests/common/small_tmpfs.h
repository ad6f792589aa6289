// A real full disk for one test: a small tmpfs mounted on a folder, filled
// to its last page by a file of its own. Only root mounts; `failure()` says
// why the disk could not be made, for the test to skip. The file system is
// unmounted when this goes (lazily, so a process still using it cannot keep
// it), and whatever was written on it goes with it.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tq::testing {

class SmallTmpfs {
 public:
  // The folder is created when missing; it must be empty.
  SmallTmpfs(std::filesystem::path folder, size_t bytes) : folder_(std::move(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (::geteuid() != 0) {
      failure_ = "only root can mount the small file system that stands for a full disk";
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      failure_ = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  const std::string& failure() const { return failure_; }

  // Writes the file "fill" until the disk takes no more.
  void fill() {
    const int fd = ::open((folder_ / "fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<char> page(4096, 'f');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    ::close(fd);
  }
  // Frees the space again.
  void empty() { ::unlink((folder_ / "fill").c_str()); }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string failure_;
};

}  // namespace tq::testing
