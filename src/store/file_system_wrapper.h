// File systems and files that hand every call on to another one: the base
// of a file system that changes a few calls (to inject a fault, count or
// record them) and must pass the rest on as they are, including the calls
// with defaults and any added later. Owns nothing; the target must outlive
// the wrapper.
#pragma once

#include <memory>
#include <utility>

#include "store/file_system.h"

namespace tq::store {

class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  FileSystem& target() const { return target_; }

  IoResult<std::shared_ptr<ReadableFile>> open_readable(const fs::path& path) override {
    return target_.open_readable(path);
  }
  IoResult<std::unique_ptr<WritableFile>> open_writable(const fs::path& path, OpenMode mode) override {
    return target_.open_writable(path, mode);
  }
  IoStatus create_dirs(const fs::path& dir) override { return target_.create_dirs(dir); }
  IoResult<std::vector<std::string>> list_dir(const fs::path& dir) override { return target_.list_dir(dir); }
  IoResult<FileInfo> stat(const fs::path& path) override { return target_.stat(path); }
  IoStatus remove_file(const fs::path& path) override { return target_.remove_file(path); }
  IoStatus rename(const fs::path& from, const fs::path& to) override { return target_.rename(from, to); }
  IoStatus sync_dir(const fs::path& dir) override { return target_.sync_dir(dir); }
  IoResult<std::unique_ptr<FileLockHold>> try_lock(const fs::path& path, bool create) override {
    return target_.try_lock(path, create);
  }
  IoResult<bool> lock_is_held(const fs::path& path) override { return target_.lock_is_held(path); }

 private:
  FileSystem& target_;
};

class WritableFileWrapper : public WritableFile {
 public:
  explicit WritableFileWrapper(std::unique_ptr<WritableFile> target) : target_(std::move(target)) {}

  WritableFile& target() const { return *target_; }

  IoResult<size_t> read_at(uint64_t offset, uint8_t* out, size_t n) const override {
    return target_->read_at(offset, out, n);
  }
  IoResult<uint64_t> length() const override { return target_->length(); }
  std::shared_ptr<const MappedBytes> map_read_only(uint64_t length) const override {
    return target_->map_read_only(length);
  }
  IoResult<size_t> write_at(uint64_t offset, const uint8_t* data, size_t n) override {
    return target_->write_at(offset, data, n);
  }
  IoStatus sync() override { return target_->sync(); }
  void start_writeback(uint64_t offset, uint64_t n) override { target_->start_writeback(offset, n); }
  IoStatus set_length(uint64_t length) override { return target_->set_length(length); }

 private:
  std::unique_ptr<WritableFile> target_;
};

}  // namespace tq::store
