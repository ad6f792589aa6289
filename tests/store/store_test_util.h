// Shared fixtures of the store tests: a private temporary folder, record
// builders, byte-level file helpers and a file system that injects faults.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/file_system.h"
#include "common/file_contents.h"
#include "common/temp_dir.h"
#include "base/result.h"
#include "store/file_system_wrapper.h"
#include "store/record.h"
#include "store/recovery.h"
#include "store/segment_reader.h"
#include "store/write_log.h"

namespace tq::store::testing {

class TempDir : public tq::testing::TempDir {
 public:
  TempDir() : tq::testing::TempDir("tq-store-test") {}
};

inline ObjectKey key_n(uint64_t n) {
  ObjectKey k;
  // A plausible ULID: time part 1_700_000_000_000 + n, random part n.
  uint64_t ms = 1700000000000ull + n;
  for (int i = 0; i < 6; ++i) k.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  for (int i = 0; i < 8; ++i) k.bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(n >> (8 * (7 - i)));
  return k;
}

inline DataBody text_body(const std::string& text, bool deleted = false) {
  DataBody body;
  body.header.block_type = 0;
  body.header.vector_eligible = true;
  if (deleted) {
    body.header.deleted = true;
    body.header.deleted_at = 1700000000000ull;
  }
  body.sections.push_back(Section{kind_byte(SectionKind::Text), std::vector<uint8_t>(text.begin(), text.end())});
  return body;
}

using tq::testing::file_bytes;

inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void append_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::array<uint8_t, 16> model_id() {
  std::array<uint8_t, 16> id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  return id;
}

inline Writer open_writer(const fs::path& dir, uint64_t limit = kDefaultSegmentSizeLimit, uint64_t floor = 0,
                          FileSystem& fsys = FileSystem::real()) {
  auto w = Writer::create_new(dir, model_id(), 8, limit, floor, fsys);
  if (!w.ok()) {
    ADD_FAILURE() << w.error().to_string();
    std::abort();
  }
  return std::move(w).value();
}

// A file system over the real one whose writes, flushes and file creations
// fail (or write short) on command. Counters are shared by every file it opens.
class FaultyFileSystem : public FileSystemWrapper {
 public:
  FaultyFileSystem() : FileSystemWrapper(real()) {}

  struct Plan {
    int fail_write_at = -1;    // the n-th write_at call (from 0) fails with ENOSPC
    bool short_writes = false;  // every write puts out at most half its bytes
    int partial_then_fail_at = -1;  // the n-th write puts out half its bytes, the next call fails
    int fail_sync_at = -1;     // the n-th file sync fails with EIO
    int fail_create_new_at = -1;  // the n-th create-new open fails with ENOSPC
  };

  Plan plan;
  std::atomic<int> writes{0};
  std::atomic<int> syncs{0};
  std::atomic<int> creates{0};
  bool fail_next_write = false;
  // Asked before every write, with the file's path and the write's offset:
  // true fails that write with ENOSPC.
  std::function<bool(const fs::path&, uint64_t)> fail_write_when;
  // Runs at every create-new open, before the plan may fail it: a point at
  // which a test can look at the world while an operation is under way.
  std::function<void(const fs::path&)> before_create_new;

  IoResult<std::unique_ptr<WritableFile>> open_writable(const fs::path& path, OpenMode mode) override {
    if (mode == OpenMode::kCreateNew && before_create_new) before_create_new(path);
    if (mode == OpenMode::kCreateNew && creates++ == plan.fail_create_new_at)
      return make_err(IoError::from_os(ENOSPC, "creating " + path.string()));
    TQ_ASSIGN_OR_RETURN(auto inner, target().open_writable(path, mode));
    return std::unique_ptr<WritableFile>(std::make_unique<File>(this, path, std::move(inner)));
  }

 private:
  class File : public WritableFileWrapper {
   public:
    File(FaultyFileSystem* owner, fs::path path, std::unique_ptr<WritableFile> inner)
        : WritableFileWrapper(std::move(inner)), owner_(owner), path_(std::move(path)) {}
    IoResult<size_t> write_at(uint64_t offset, const uint8_t* data, size_t n) override {
      int index = owner_->writes++;
      if (owner_->fail_next_write || index == owner_->plan.fail_write_at ||
          (owner_->fail_write_when && owner_->fail_write_when(path_, offset))) {
        owner_->fail_next_write = false;
        return make_err(IoError::from_os(ENOSPC, "writing"));
      }
      if ((owner_->plan.short_writes || index == owner_->plan.partial_then_fail_at) && n > 1) {
        if (index == owner_->plan.partial_then_fail_at) owner_->fail_next_write = true;
        return target().write_at(offset, data, n / 2);
      }
      return target().write_at(offset, data, n);
    }
    IoStatus sync() override {
      if (owner_->syncs++ == owner_->plan.fail_sync_at) return make_err(IoError::from_os(EIO, "flushing"));
      return target().sync();
    }

   private:
    FaultyFileSystem* owner_;
    fs::path path_;
  };
};

// What an open does before it builds the store: drop short segments, then
// recover.
inline EngineResult<RecoveryResult> try_reopen(const fs::path& dir) {
  evict_store_handles(dir);
  TQ_TRY(scan_store_dir(dir, store::FileSystem::real()));
  return open_checkpoint_state(dir, store::FileSystem::real());
}

}  // namespace tq::store::testing
