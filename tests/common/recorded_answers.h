// Answers a test produced, held equal line by line to answers recorded in a
// file beside it from a tree whose answers are known good. With the named
// environment switch set, the test writes the file again instead and skips.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tq::testing {

// Use as ASSERT_NO_FATAL_FAILURE(expect_recorded_answers(...)).
inline void expect_recorded_answers(const std::filesystem::path& recorded_file, const std::string& answers,
                                    const char* record_switch) {
  if (std::getenv(record_switch)) {
    std::ofstream(recorded_file, std::ios::binary) << answers;
    GTEST_SKIP() << "recorded " << recorded_file;
  }
  std::ifstream in(recorded_file, std::ios::binary);
  ASSERT_TRUE(in) << "no recorded answers at " << recorded_file;
  std::stringstream recorded;
  recorded << in.rdbuf();
  std::istringstream want(recorded.str()), got(answers);
  std::string want_line, got_line;
  for (int line = 1;; ++line) {
    const bool more_want = static_cast<bool>(std::getline(want, want_line));
    const bool more_got = static_cast<bool>(std::getline(got, got_line));
    if (!more_want && !more_got) break;
    ASSERT_EQ(got_line, want_line) << "first difference at line " << line;
  }
}

}  // namespace tq::testing
