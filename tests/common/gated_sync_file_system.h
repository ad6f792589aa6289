// Real files whose flushes can be held at a gate: while the gate is shut,
// every file flush announces itself and waits for a permit, so a test can
// see a flush under way and do things meanwhile, then let it finish. Counts
// flushes and early writeback requests, and can fail the next flushes with
// EIO. Everything else goes to the real file system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "store/file_system.h"

namespace tq::testing {

class GatedSyncFileSystem final : public store::FileSystem {
 public:
  // From now on each flush waits for a permit.
  void shut() {
    std::lock_guard guard(mu_);
    shut_ = true;
  }
  // Lets one waiting (or the next) flush go on.
  void permit() {
    std::lock_guard guard(mu_);
    ++permits_;
    changed_.notify_all();
  }
  // Flushes go through again, waiting ones too.
  void open() {
    std::lock_guard guard(mu_);
    shut_ = false;
    changed_.notify_all();
  }
  // The flushes that permit() lets go fail with EIO from now on.
  void fail_flushes() {
    std::lock_guard guard(mu_);
    fail_ = true;
  }
  // Waits until `n` flushes have reached the gate since it was shut; false
  // when they did not within the deadline.
  bool wait_for_arrivals(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return arrivals_ >= n; });
  }
  int flushes() const {
    std::lock_guard guard(mu_);
    return flushes_;
  }
  int writebacks_started() const {
    std::lock_guard guard(mu_);
    return writebacks_;
  }

  IoResult<std::shared_ptr<store::ReadableFile>> open_readable(const store::fs::path& path) override {
    return real().open_readable(path);
  }
  IoResult<std::unique_ptr<store::WritableFile>> open_writable(const store::fs::path& path,
                                                              store::OpenMode mode) override {
    TQ_ASSIGN_OR_RETURN(auto inner, real().open_writable(path, mode));
    return std::unique_ptr<store::WritableFile>(std::make_unique<File>(this, std::move(inner)));
  }
  IoStatus create_dirs(const store::fs::path& dir) override { return real().create_dirs(dir); }
  IoResult<std::vector<std::string>> list_dir(const store::fs::path& dir) override { return real().list_dir(dir); }
  IoResult<store::FileInfo> stat(const store::fs::path& path) override { return real().stat(path); }
  IoStatus remove_file(const store::fs::path& path) override { return real().remove_file(path); }
  IoStatus rename(const store::fs::path& from, const store::fs::path& to) override { return real().rename(from, to); }
  IoStatus sync_dir(const store::fs::path& dir) override { return real().sync_dir(dir); }

 private:
  class File final : public store::WritableFile {
   public:
    File(GatedSyncFileSystem* owner, std::unique_ptr<store::WritableFile> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    IoResult<size_t> read_at(uint64_t offset, uint8_t* out, size_t n) const override {
      return inner_->read_at(offset, out, n);
    }
    IoResult<uint64_t> length() const override { return inner_->length(); }
    IoResult<size_t> write_at(uint64_t offset, const uint8_t* data, size_t n) override {
      return inner_->write_at(offset, data, n);
    }
    IoStatus sync() override {
      if (!owner_->pass_gate()) return make_err(IoError::from_os(EIO, "flushing"));
      return inner_->sync();
    }
    void start_writeback(uint64_t offset, uint64_t n) override {
      {
        std::lock_guard guard(owner_->mu_);
        ++owner_->writebacks_;
      }
      inner_->start_writeback(offset, n);
    }
    IoStatus set_length(uint64_t length) override { return inner_->set_length(length); }

   private:
    GatedSyncFileSystem* owner_;
    std::unique_ptr<store::WritableFile> inner_;
  };

  // False: the flush fails.
  bool pass_gate() {
    std::unique_lock lock(mu_);
    ++flushes_;
    if (!shut_) return true;
    ++arrivals_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0 || !shut_; });
    if (permits_ > 0) --permits_;
    return !fail_;
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool shut_ = false;
  bool fail_ = false;
  int permits_ = 0;
  int arrivals_ = 0;
  int flushes_ = 0;
  int writebacks_ = 0;
};

}  // namespace tq::testing
