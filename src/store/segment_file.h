// Segment files: their names, their 41-byte header, and the file operations
// on them (create, list, open, check, truncate, delete) plus the folder flush
// that makes creations and renames durable. Records start at offset 41.
// Reading records back is segment_reader.h and segment_scan.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "store/file_system.h"

namespace tq::store {

inline constexpr size_t kSegmentHeaderBytes = 41;
inline constexpr uint16_t kSegmentFormatVersion = 1;
inline constexpr std::array<uint8_t, 4> kSegmentMagic = {'T', 'Q', 'S', 'G'};

enum class SegmentKind : uint8_t {
  kForeground = 0,        // written by the write log
  kCompactionOutput = 1,  // written by compaction
};

struct SegmentHeader {
  uint16_t format_version = kSegmentFormatVersion;
  std::array<uint8_t, 16> embedding_model_id{};
  uint16_t embedding_dim = 0;
  uint64_t segment_id = 0;
  uint64_t created_unix_ms = 0;
  SegmentKind kind = SegmentKind::kForeground;

  std::array<uint8_t, kSegmentHeaderBytes> encode() const;
  // I/O errors of kind unexpected end of file or invalid data; a newer format
  // version carries a RequiresNewerEngine inside.
  static IoResult<SegmentHeader> parse(std::span<const uint8_t> bytes);

  bool operator==(const SegmentHeader&) const = default;
};

fs::path segment_file_path(const fs::path& dir, uint64_t segment_id);

// Creates the file named by header.segment_id (failing when it exists), writes
// and flushes the header, flushes the folder. Returns it open read-write.
IoResult<std::unique_ptr<WritableFile>> create_segment_file(const fs::path& dir, const SegmentHeader& header,
                                                            FileSystem& fsys);

IoResult<SegmentHeader> read_segment_header_at(const fs::path& dir, uint64_t segment_id,
                                              FileSystem& fsys);

struct SegmentCheck {
  enum class State : uint8_t { kValid, kShort, kBad };
  State state = State::kBad;
  SegmentHeader header;  // when valid
};
// Valid header; short (fewer than 41 bytes); bad (does not parse, or names
// another id); or an error (I/O, or RequiresNewerEngine for a newer version).
EngineResult<SegmentCheck> open_segment_checked(const fs::path& dir, uint64_t segment_id,
                                                FileSystem& fsys);

// Segment ids in ascending order; an empty list when the folder is missing.
IoResult<std::vector<uint64_t>> list_segment_files(const fs::path& dir, FileSystem& fsys);

// The lowest and highest format_version among files that begin with the magic.
std::optional<std::pair<uint16_t, uint16_t>> newest_segment_version(const fs::path& dir,
                                                                    FileSystem& fsys);

IoResult<std::shared_ptr<ReadableFile>> open_segment_file(const fs::path& dir, uint64_t segment_id,
                                                          FileSystem& fsys);

// Drops the cached handle, cuts the file, flushes it and the folder.
IoStatus truncate_segment_file(const fs::path& dir, uint64_t segment_id, uint64_t length,
                               FileSystem& fsys);

// Drops the cached handle and deletes the file; failures are ignored.
void delete_segment_file(const fs::path& dir, uint64_t segment_id, FileSystem& fsys);

// Flushes the folder so creations, renames and deletions in it survive a
// crash. Never fails: the first failure in the process warns once on
// standard error and later ones are silent.
void fsync_dir(const fs::path& dir, FileSystem& fsys);

}  // namespace tq::store
