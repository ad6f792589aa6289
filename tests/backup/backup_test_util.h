// Shared fixtures of the backup tests: a private temporary folder, file
// helpers, and a file system that records what it does and fails chosen
// operations, wrapped around the real one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/file_contents.h"
#include "common/temp_dir.h"
#include "backup/backup_key.h"
#include "backup/blob_seal.h"
#include "store/file_system.h"
#include "store/file_system_wrapper.h"

namespace tq::backup::testing {

namespace fs = std::filesystem;

class TempDir : public tq::testing::TempDir {
 public:
  TempDir() : tq::testing::TempDir("tq-backup-test") {}
};

using tq::testing::file_bytes;
using tq::testing::file_text;

inline void write_bytes(const fs::path& p, std::span<const uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline BackupCipherKey key_filled(uint8_t value) {
  BackupCipherKey key;
  key.fill(value);
  return key;
}

// Names of the regular files in a folder, sorted; empty when it is missing.
inline std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Delegates to the real file system, logs "<op> <file name>" for every
// change it makes, and fails an operation when fail_if says so.
class RecordingFileSystem final : public store::FileSystemWrapper {
 public:
  RecordingFileSystem() : FileSystemWrapper(real()) {}

  using FailIf = std::function<bool(std::string_view op, const fs::path& path)>;

  FailIf fail_if = [](std::string_view, const fs::path&) { return false; };
  std::vector<std::string> log;

  IoResult<std::unique_ptr<store::WritableFile>> open_writable(const fs::path& path, store::OpenMode mode) override {
    if (auto e = check("create", path)) return make_err(*e);
    return target().open_writable(path, mode);
  }
  IoStatus remove_file(const fs::path& path) override {
    if (auto e = check("remove", path)) return make_err(*e);
    return target().remove_file(path);
  }
  IoStatus rename(const fs::path& from, const fs::path& to) override {
    if (auto e = check("rename", to)) return make_err(*e);
    return target().rename(from, to);
  }

  // Index in the log of the first entry equal to text, or -1.
  int find(const std::string& text) const {
    auto it = std::find(log.begin(), log.end(), text);
    return it == log.end() ? -1 : static_cast<int>(it - log.begin());
  }

 private:
  std::optional<IoError> check(std::string_view op, const fs::path& path) {
    log.push_back(std::string(op) + " " + path.filename().string());
    if (fail_if(op, path)) return IoError::from_os(5, "injected fault at " + path.string());
    return std::nullopt;
  }
};

}  // namespace tq::backup::testing
