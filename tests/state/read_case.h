// Shared pieces of the state record tests: a reading case (input text and
// the exact error it must give, or none), the error text of a result, and a
// scratch folder that removes itself.
#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "records/json/json_error.h"

namespace tq::state::testing {

struct ReadCase {
  std::string_view name;
  std::string_view text;
  // The error's message (its position is checked to be there); empty: the
  // text must read.
  std::string_view error;
};

template <typename Result>
std::string error_text(const Result& result) {
  return result.ok() ? std::string() : result.error().to_string();
}

// Runs read(text) for each case and checks success or the exact error text.
template <typename Read>
void expect_cases(std::initializer_list<ReadCase> cases, Read read) {
  for (const ReadCase& c : cases) {
    auto result = read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << error_text(result);
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message, c.error) << c.name;
      EXPECT_TRUE(result.error().has_position()) << c.name;
    }
  }
}

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("tq-state-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tq::state::testing
