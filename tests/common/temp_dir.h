// A fresh folder under the temporary folder for one test, removed with
// everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tq::testing {

// The folder for the tests' local sockets and the runtime folders they lie
// in: a socket's whole path must fit the 107 bytes of its address, which a
// long TMPDIR leaves no room for. The leftover guard makes one under /tmp
// for each test program and names it in TQ_TEST_SOCKET_DIR; without it,
// the temporary folder.
inline std::filesystem::path socket_temp_directory() {
  const char* dir = std::getenv("TQ_TEST_SOCKET_DIR");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

class TempDir {
 public:
  // `parent`: the temporary folder unless named (socket_temp_directory()
  // for a folder where sockets are made).
  explicit TempDir(const std::string& prefix = "tq-test", const std::filesystem::path& parent = {}) {
    std::string pattern =
        ((parent.empty() ? std::filesystem::temp_directory_path() : parent) / (prefix + "-XXXXXX")).string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The folders of process_temp_dir, removed when the program exits.
struct ProcessTempDirs {
  std::mutex mutex;
  std::vector<std::filesystem::path> dirs;
  ~ProcessTempDirs() {
    for (const auto& dir : dirs) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

inline ProcessTempDirs& process_temp_dir_registry() {
  static ProcessTempDirs registry;
  return registry;
}

// A fresh folder that lives until the test program ends (for fixtures
// shared by several tests); every such folder is removed at exit.
inline std::filesystem::path process_temp_dir(std::string_view prefix, std::string_view tag) {
  ProcessTempDirs& registry = process_temp_dir_registry();
  std::lock_guard lock(registry.mutex);
  std::random_device random;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      (std::string(prefix) + "-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  registry.dirs.push_back(dir);
  return dir;
}

// The folders process_temp_dir made so far.
inline std::vector<std::filesystem::path> process_temp_dirs() {
  ProcessTempDirs& registry = process_temp_dir_registry();
  std::lock_guard lock(registry.mutex);
  return registry.dirs;
}

}  // namespace tq::testing
