// A folder that the calling thread can neither list nor enter while the
// object lives, for root too (which ignores permissions): the folder's
// permissions are taken away and, as root, the two capabilities that pass
// over them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) leave this thread's
// effective set until the end, when both come back. Capabilities are held
// per thread, so other threads keep theirs.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

namespace tq::testing {

class UnreadableFolder {
 public:
  explicit UnreadableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    ::chmod(folder_.c_str(), 0);
    if (::geteuid() == 0) dropped_ = set_permission_bypass(false);
  }
  ~UnreadableFolder() {
    if (dropped_) set_permission_bypass(true);
    ::chmod(folder_.c_str(), 0700);
  }
  UnreadableFolder(const UnreadableFolder&) = delete;
  UnreadableFolder& operator=(const UnreadableFolder&) = delete;

  // False when this machine let the folder be opened anyway.
  bool holds() const {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    ::close(fd);
    return false;
  }

 private:
  static bool set_permission_bypass(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective = on ? (data[0].effective | (bits & data[0].permitted)) : (data[0].effective & ~bits);
    return ::syscall(SYS_capset, &header, data) == 0;
  }

  std::filesystem::path folder_;
  bool dropped_ = false;
};

}  // namespace tq::testing
