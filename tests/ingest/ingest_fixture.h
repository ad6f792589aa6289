// Small helpers of the ingest tests: files written into a test folder, their
// parents made first.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

namespace tq::ingest::testing {

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tq::ingest::testing
