// Reading one record by its location (segment id, offset): the read itself
// (read_one), and the process-wide cache of open segment handles that every
// read by location goes through. The cache's mutex is held only for lookup,
// insertion, eviction and length updates, never during a file read; handles
// are shared, so a handle dropped from the cache stays valid for a reader
// still using it. A read may ask for the segment's read-only mapping (made
// on first such read, up to the length known for it), so that it makes no
// system call: the hot reads of a search do, while reads that walk the whole
// store (the open pass, gathering) copy through read calls and so leave no
// mapped pages behind. A store just opened may warm its mappings ahead of
// the first search (mapping, touch_mapped_pages). Segments are only ever cut short by recovery, which
// first drops their handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/dictionary.h"
#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/record.h"

namespace tq::store {

// A record as read from a segment: decoded (sections as stored), its framed
// bytes exactly as read, and where it lies.
struct SegmentRecord {
  Record record;
  std::vector<uint8_t> bytes;
  uint64_t segment_id = 0;
  uint64_t offset = 0;
};

// Reads the record at `offset` of an open segment whose length the caller
// believes to be `file_length`.
EngineResult<SegmentRecord> read_one(const ReadableFile& file, uint64_t file_length, uint64_t segment_id,
                                     uint64_t offset);
// The same from a segment's mapped bytes (its length is the mapping's).
EngineResult<SegmentRecord> read_one_mapped(const MappedBytes& mapped, uint64_t segment_id, uint64_t offset);
// read_one_mapped's checks and decoding with nothing copied: `into` views
// the record where the mapping holds it, so the mapping must outlive it.
EngineStatus view_one_mapped(const MappedBytes& mapped, uint64_t offset, RecordView& into);

// How a read by location reaches the bytes: read calls into a copy, or the
// segment's mapping (no system call once the segment is mapped).
enum class ReadPath : uint8_t { kCopied, kMapped };

class SegmentHandleCache {
 public:
  // The process-wide cache; its capacity comes from
  // TAVELQUORN_SEGMENT_HANDLE_CACHE (default 64, 0 turns caching off), read once.
  static SegmentHandleCache& instance();

  explicit SegmentHandleCache(size_t capacity) : capacity_(capacity) {}

  // A miss opens the file through `fsys`; one folder is read through one
  // file system.
  EngineResult<SegmentRecord> read_through(const fs::path& dir, uint64_t segment_id, uint64_t offset,
                                           FileSystem& fsys,
                                           ReadPath path = ReadPath::kCopied);
  // The segment's mapping, made and kept in the cache as a mapped read makes
  // it; none when caching is off or the file cannot be mapped.
  EngineResult<std::shared_ptr<const MappedBytes>> mapping(const fs::path& dir, uint64_t segment_id,
                                                           FileSystem& fsys);
  IoResult<uint64_t> refresh_length(const fs::path& dir, uint64_t segment_id, FileSystem& fsys);
  void evict(const fs::path& dir, uint64_t segment_id);
  // Drops every entry of the folder and of folders below it.
  void evict_dir(const fs::path& dir);

  size_t capacity() const { return capacity_; }
  size_t size() const;
  bool contains(const fs::path& dir, uint64_t segment_id) const;

 private:
  struct Entry {
    Entry(std::shared_ptr<ReadableFile> f, uint64_t len, uint64_t use, std::shared_ptr<const MappedBytes> m)
        : file(std::move(f)), length(len), last_use(use), mapped(std::move(m)) {}
    std::shared_ptr<ReadableFile> file;
    uint64_t length = 0;
    // Moved on by reads that hold the lock shared.
    std::atomic<uint64_t> last_use{0};
    std::shared_ptr<const MappedBytes> mapped;  // the first `length` bytes, once a mapped read asked
  };
  using CacheKey = std::pair<std::string, uint64_t>;  // normalised folder, segment id
  struct Acquired {
    std::shared_ptr<ReadableFile> file;
    uint64_t length = 0;
    std::shared_ptr<const MappedBytes> mapped;
  };
  // The entry's handle (opened and cached on a miss), with its mapping when
  // `path` asks for one.
  EngineResult<Acquired> acquire(const fs::path& dir, uint64_t segment_id, FileSystem& fsys, ReadPath path);
  // The same for an entry that is cached with what `path` needs, under the
  // lock held shared; none otherwise.
  std::optional<Acquired> acquire_cached(const CacheKey& key, ReadPath path);

  static std::string normalise(const fs::path& dir);

  const size_t capacity_;
  // Held shared by the reads that find their segment cached, which are
  // nearly all: a search's threads read side by side without waiting for
  // one another here.
  mutable std::shared_mutex mu_;
  std::map<CacheKey, Entry> entries_;
  std::atomic<uint64_t> tick_{0};
};

// The capacity rule of TAVELQUORN_SEGMENT_HANDLE_CACHE for a given value.
size_t segment_handle_cache_capacity_from(const char* value);

// read_through, retried once with a refreshed length when the first answer is
// Truncated (the active segment may have grown since its length was cached).
EngineResult<SegmentRecord> read_segment_bytes(const fs::path& dir, uint64_t segment_id, uint64_t offset,
                                               FileSystem& fsys,
                                               ReadPath path = ReadPath::kCopied);

// The record reader of every store operation: the record at the location with
// its dictionary-compressed sections expanded.
EngineResult<Record> read_record_at(const fs::path& dir, uint64_t segment_id, uint64_t offset,
                                    const DictionarySet& dictionaries, FileSystem& fsys,
                                    ReadPath path = ReadPath::kCopied);

// Reads records of one segment at ascending offsets through a window of the
// file (a read call per window, not two per record), for passes that walk a
// whole segment front to back. Each answer is what read_segment_bytes gives
// for the same location while nothing writes the segment, errors included;
// a window that cannot be read falls back to the single-record read. Opens
// its own handle through `fsys` and leaves the handle cache and its mappings
// alone. One reader serves one thread. With kMapped the reader maps the
// file as it opens it and reads records where the mapping holds them, with
// no copy; the pages it went through leave memory with the reader (a file
// that cannot be mapped is read through windows).
class SegmentWindowReader {
 public:
  SegmentWindowReader(const fs::path& dir, uint64_t segment_id, FileSystem& fsys,
                      size_t window_bytes = 256 * 1024, ReadPath path = ReadPath::kCopied);
  uint64_t segment_id() const { return segment_id_; }
  EngineResult<SegmentRecord> read(uint64_t offset);
  // The record's framed bytes, their CRC checked, where the reader holds
  // them: valid until its next read. The errors are read's, but for those
  // only decoding finds.
  EngineResult<std::span<const uint8_t>> read_in_place(uint64_t offset);

 private:
  EngineStatus ensure_open();
  // The framed bytes at `offset` from the window where it holds them, else
  // read alone; and the same with their CRC checked.
  EngineResult<std::span<const uint8_t>> framed_at(uint64_t offset);
  EngineResult<std::span<const uint8_t>> checked_at(uint64_t offset);
  bool window_holds(uint64_t offset, uint64_t n) const {
    return offset >= window_start_ && offset - window_start_ + n <= window_.size();
  }
  bool fill_window(uint64_t offset, uint64_t at_least);
  // With kMapped: the file's first length_ bytes mapped as the window.
  void map_window();

  fs::path dir_;
  uint64_t segment_id_;
  FileSystem& fsys_;
  size_t window_bytes_;
  ReadPath path_;
  std::shared_ptr<ReadableFile> file_;
  uint64_t length_ = 0;
  uint64_t window_start_ = 0;
  // The window: in window_buffer_, or in mapped_.
  std::span<const uint8_t> window_;
  std::vector<uint8_t> window_buffer_;
  std::shared_ptr<const MappedBytes> mapped_;
  std::vector<uint8_t> alone_;  // a record read by itself, outside the window
};

// Window readers of a few segments at once, for a pass that reads many
// records of its input segments in an order that is ascending within each
// segment but may move between segments (a compaction copies by sequence
// number, and older outputs interleave with newer segments). Each answer is
// what read_segment_bytes gives for the same sealed location. Keeps at most
// `max_open` readers, dropping the one used longest ago. One thread.
class SegmentWindowReaders {
 public:
  SegmentWindowReaders(const fs::path& dir, FileSystem& fsys, size_t max_open = 8);
  EngineResult<SegmentRecord> read(uint64_t segment_id, uint64_t offset);
  // As SegmentWindowReader::read_in_place: valid until the next read.
  EngineResult<std::span<const uint8_t>> read_in_place(uint64_t segment_id, uint64_t offset);

 private:
  SegmentWindowReader& reader_of(uint64_t segment_id);

  fs::path dir_;
  FileSystem& fsys_;
  size_t max_open_;
  // Most recently used last.
  std::vector<std::unique_ptr<SegmentWindowReader>> readers_;
};

// Reads one byte of every page of a mapping, so that the mapped reads after
// it find the pages already in this process's page tables instead of each
// faulting them in on first touch. Stops early when `stop` is set; returns
// the bytes it went through.
uint64_t touch_mapped_pages(const MappedBytes& mapped, const std::atomic<bool>* stop = nullptr);

void evict_segment_handle(const fs::path& dir, uint64_t segment_id);
IoResult<uint64_t> refresh_segment_length(const fs::path& dir, uint64_t segment_id, FileSystem& fsys);
void evict_store_handles(const fs::path& dir);

}  // namespace tq::store
