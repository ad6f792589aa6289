// Small helpers shared by the records tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/file_contents.h"
#include "records/json/json_error.h"

namespace tq::records::testing {

// "ok" for a value, else the error's full text.
template <typename T>
std::string outcome(const json::JsonResult<T>& result) {
  return result.ok() ? "ok" : result.error().to_string();
}

// A fresh folder under the test temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("tq_records_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out << bytes;
  }
  std::string read(const std::string& name) const { return tq::testing::file_text(path_ / name); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

}  // namespace tq::records::testing
