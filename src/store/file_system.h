// The small file interface every store file goes through: positional reads
// and writes, flushes of files and folders, listing, renaming, removal and
// the whole-file lock. Everything the store reads and writes (segments,
// checkpoints, intents, torn copies, placement files, the lock) takes a
// FileSystem, so that tests can put a fault-injecting or power-cut one in
// its place; the real one is FileSystem::real(). Files and folders this layer creates are
// private to the user (folders 0700, files 0600) and never follow a symbolic
// link at the last path component.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/engine_error.h"

namespace tq::store {

namespace fs = std::filesystem;

// Bytes of a file mapped read-only into memory; unmapped with the last holder.
class MappedBytes {
 public:
  virtual ~MappedBytes() = default;
  virtual const uint8_t* data() const = 0;
  virtual size_t size() const = 0;
  // Lets the pages wholly inside bytes [offset, offset + length) leave this
  // process's memory once read through; reading them again reads the file
  // again. A reader of a large file calls it behind itself, so that the
  // file's pages do not all count against the process at once.
  virtual void release(size_t /*offset*/, size_t /*length*/) const {}
  // Says the bytes will be read from the start on rather than here and
  // there (as a mapping is taken to be read at first), so that pages come
  // in many at a time.
  virtual void read_in_order() const {}
  // The same mapping read up to `length` bytes, for a file that has grown
  // to hold at least that many since it was mapped: none when the mapping
  // has no room for them, and the file is mapped again. Growing in place
  // keeps the pages already read in this process, which a new mapping of an
  // active segment after each append would have to fault in again.
  virtual std::shared_ptr<const MappedBytes> extended_to(size_t /*length*/) const { return nullptr; }
};

// A file open for positional reads. Reads never move a shared file position,
// so one handle serves many threads at once.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to n bytes at offset; fewer only at the end of the file.
  virtual IoResult<size_t> read_at(uint64_t offset, uint8_t* out, size_t n) const = 0;
  virtual IoResult<uint64_t> length() const = 0;
  // The file's first `length` bytes (no more than the file holds) mapped
  // read-only, so reads of them need no system call; none where the file
  // can't be mapped, and the caller reads with read_at instead. The mapping
  // stays valid while held, even after the file is closed or removed, but
  // bytes past the file's end must never be touched: only a file that is
  // never cut short while mapped may be read this way.
  virtual std::shared_ptr<const MappedBytes> map_read_only(uint64_t /*length*/) const { return nullptr; }
};

// Reads exactly n bytes at offset; the end of the file first is an
// unexpected-end-of-file error.
IoStatus read_exact_at(const ReadableFile& file, uint64_t offset, uint8_t* out, size_t n);

// A file open for reading and writing.
class WritableFile : public ReadableFile {
 public:
  // Writes up to n bytes at offset and says how many went out (possibly fewer).
  virtual IoResult<size_t> write_at(uint64_t offset, const uint8_t* data, size_t n) = 0;
  // Returns once the file's data (and its length) are on stable storage.
  virtual IoStatus sync() = 0;
  // Asks for [offset, offset + n) to start going to storage now, without
  // waiting, so that the sync after a long write has less left to wait
  // for. Only a hint: durability still comes from sync() alone.
  virtual void start_writeback(uint64_t /*offset*/, uint64_t /*n*/) {}
  virtual IoStatus set_length(uint64_t length) = 0;
};

// Writes all bytes at offset, repeating short writes; a write that reports 0
// bytes is a WriteZero error with the text "seek_write wrote 0 bytes".
IoStatus write_all_at(WritableFile& file, uint64_t offset, std::span<const uint8_t> bytes);

// For a file written front to back and synced at the end: asks for each few
// megabytes written to start towards the disk while the writing goes on, so
// the sync waits for the last of them only.
class WritebackPacer {
 public:
  explicit WritebackPacer(WritableFile& file) : file_(file) {}
  // `n` more bytes were written, ending at `end`.
  void wrote(uint64_t end, uint64_t n) {
    unsent_ += n;
    if (unsent_ < kEveryBytes) return;
    file_.start_writeback(end - unsent_, unsent_);
    unsent_ = 0;
  }

 private:
  static constexpr uint64_t kEveryBytes = 4 << 20;
  WritableFile& file_;
  uint64_t unsent_ = 0;  // written since writeback was last asked for
};

struct FileInfo {
  bool exists = false;
  bool is_directory = false;
  uint64_t size = 0;
  // Last modification (Unix milliseconds); none where the file system keeps
  // no times.
  std::optional<int64_t> modified_unix_ms;
};

// An exclusive lock on a whole file; dropping the hold gives it up.
class FileLockHold {
 public:
  virtual ~FileLockHold() = default;
};

enum class OpenMode : uint8_t {
  kCreateNew,         // fails when the file exists
  kCreateOrTruncate,  // creates or empties
  kCreateOrKeep,      // creates when missing, keeps any content
  kExisting,          // fails when missing
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  static FileSystem& real();

  virtual IoResult<std::shared_ptr<ReadableFile>> open_readable(const fs::path& path) = 0;
  virtual IoResult<std::unique_ptr<WritableFile>> open_writable(const fs::path& path, OpenMode mode) = 0;
  // Creates the folder and its missing parents (new folders are 0700).
  virtual IoStatus create_dirs(const fs::path& dir) = 0;
  // The names of the folder's entries (not "." or "..").
  virtual IoResult<std::vector<std::string>> list_dir(const fs::path& dir) = 0;
  // Information about a path; a missing path is not an error (exists false).
  virtual IoResult<FileInfo> stat(const fs::path& path) = 0;
  virtual IoStatus remove_file(const fs::path& path) = 0;
  // Renames over an existing target.
  virtual IoStatus rename(const fs::path& from, const fs::path& to) = 0;
  // Makes creations, renames and deletions in the folder durable.
  virtual IoStatus sync_dir(const fs::path& dir) = 0;
  // Takes an exclusive lock on the whole file without waiting, creating the
  // file (empty) when `create` is set: the hold, or null when another
  // holder has it, in this process or another. File systems over real files
  // share the real lock, which is this default.
  virtual IoResult<std::unique_ptr<FileLockHold>> try_lock(const fs::path& path, bool create);
  // Whether another holder has that lock, asked without taking it where the
  // file system can (real files: the kernel's lock table); this default
  // takes the lock and lets it go at once. A missing file is not held.
  virtual IoResult<bool> lock_is_held(const fs::path& path);
};

// A temporary file name that no other writer picks:
// "<stem>.<16 random hex digits><suffix>". Open it with OpenMode::kCreateNew.
std::string unique_temp_name(std::string_view stem, std::string_view suffix);

// The process id, for holder notes and temporary names.
uint64_t current_process_id();

// Unix milliseconds now, 0 when the clock reads before 1970.
uint64_t unix_millis_now();

}  // namespace tq::store
