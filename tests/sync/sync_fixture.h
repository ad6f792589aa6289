// Fixtures of the sync tests: a wall clock the test sets, the "tavelquorn: "
// lines the code under test writes, and small file helpers over a fresh
// store folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "store/store_test_util.h"
#include "sync/hybrid_clock.h"

namespace tq::sync::testing {

namespace fs = std::filesystem;
using store::testing::TempDir;

// A wall clock that reads whatever the test last set.
struct ManualClock {
  std::shared_ptr<uint64_t> now = std::make_shared<uint64_t>(0);
  void set(uint64_t ms) { *now = ms; }
  WallClock clock() const {
    return [now = now] { return *now; };
  }
};

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::set_log_sink_for_testing([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { base::set_log_sink_for_testing({}); }
  const std::vector<std::string>& lines() const { return lines_; }
  bool any_contains(std::string_view needle) const {
    for (const auto& line : lines_)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  std::vector<std::string> lines_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace tq::sync::testing
