// A real full disk for one test: a small tmpfs mounted over a folder (which
// takes root, as the tests run in CI), unmounted when the test ends. A test
// fills it with `fill`, so the next write fails with "No space left on
// device", and frees it again with `make_room`.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tq::testing {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& folder, size_t bytes) : folder_(folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_not_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // False (with the reason) where this process may not mount, so the test
  // can skip itself.
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

  // Takes every free byte with one file of its own.
  void fill() {
    std::ofstream out(filler(), std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
    out.close();
    // The last block may have gone in part: what the stream could not
    // flush is dropped, and single bytes take what is left.
    std::ofstream rest(filler(), std::ios::binary | std::ios::app);
    while (rest.put('x') && rest.flush()) {
    }
  }
  void make_room() {
    std::error_code ec;
    std::filesystem::remove(filler(), ec);
  }

 private:
  std::filesystem::path filler() const { return folder_ / ".filler"; }

  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace tq::testing
