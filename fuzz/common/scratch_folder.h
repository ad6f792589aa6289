// A private folder for one fuzz run of a reader that works on files, made
// under the run's temporary folder (TMPDIR, as the tests' folders are: a
// long session may point it at memory, e.g. TMPDIR=/dev/shm, so thousands
// of runs a second do not wear a disk); removed with what is in it when the
// run ends.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tq::fuzz {

class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view name) {
    static std::atomic<uint64_t> counter{0};
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) std::abort();
    path_ = base / ("tq-fuzz-" + std::to_string(getpid()) + "-" + std::string(name) + "-" +
                    std::to_string(counter.fetch_add(1)));
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_, ec);
    if (ec) std::abort();
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tq::fuzz
