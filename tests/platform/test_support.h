// What the platform tests share: a private scratch folder, scoped
// environment changes, whole-buffer reads and writes, and the test program
// itself started again as a small helper child (see helper_process.cc).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace tq::platform::testing {

// A fresh folder (mode 0700) under `parent` (default: the temporary folder),
// removed with everything in it on destruction.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& parent = {});
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_all(int fd, const std::string& data);
// Reads until end of file.
std::string read_all(int fd);
// Reads one line (without its line feed); empty at end of file.
std::string read_line(int fd);

// Options that start this test program as the helper `mode` with `args`.
SpawnOptions helper(const std::string& mode, std::vector<std::string> args = {});

}  // namespace tq::platform::testing
