// Whole files as tests read them back: to compare with what was written, or
// to cut up and damage. A file that cannot be read reads as empty, so the
// test fails on its contents, where the message says what was expected.
// Reads through the system's own reader: a stream iterator walks a file byte
// by byte, which the store's crash tests did over whole folders, many times.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"

namespace tq::testing {

inline std::string file_text(const std::filesystem::path& path) {
  auto read = base::read_file(path);
  return read.ok() ? std::move(read).value() : std::string();
}

inline std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  const std::string text = file_text(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace tq::testing
