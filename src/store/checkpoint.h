// Checkpoints: files that capture the whole key index as of one LSN, with the
// log position up to which that state is complete and the live and retired
// segment lists, so an open replays only what came after. Owns the ".tqckpt"
// format, writing (through a unique temporary file, flushed, then renamed
// into place), keeping the two newest, and reading the newest usable one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/object_key.h"
#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/key_index.h"

namespace tq::workers {
class WorkerPool;
}

namespace tq::store {

class Writer;

inline constexpr uint16_t kCheckpointFormatVersion = 1;
inline constexpr std::array<uint8_t, 4> kCheckpointMagic = {'T', 'Q', 'C', 'P'};
inline constexpr size_t kCheckpointEntryBytes = 42;

struct Checkpoint {
  uint16_t format_version = kCheckpointFormatVersion;
  uint64_t active_segment_id = 0;
  uint64_t active_offset = 0;
  uint64_t lsn = 0;
  std::vector<uint64_t> live_segments;
  std::vector<uint64_t> retired_segments;
  std::vector<std::pair<ObjectKey, IndexEntry>> entries;  // in no particular order

  static EngineResult<Checkpoint> parse(std::span<const uint8_t> bytes);
};

struct CheckpointFile {
  uint64_t id = 0;
  Checkpoint checkpoint;
};

struct WrittenCheckpoint {
  fs::path path;
  uint64_t id = 0;
};

fs::path checkpoint_file_path(const fs::path& dir, uint64_t id);

// Ids of the folder's checkpoint files, ascending; empty when the folder is missing.
EngineResult<std::vector<uint64_t>> list_checkpoint_ids(const fs::path& dir, FileSystem& fsys);

// The newest checkpoint that opens, reads and decodes (older ones stand in
// for a damaged or newer-format newest); none when no file is usable.
EngineResult<std::optional<CheckpointFile>> read_newest_checkpoint(const fs::path& dir, FileSystem& fsys);

using CheckpointEntries = std::span<const std::pair<ObjectKey, IndexEntry>>;

// Writes checkpoint N (newest + 1) and deletes all but N and N - 1. The
// index's entries are encoded on `pool`'s threads when one is lent, the
// same bytes as without.
EngineResult<WrittenCheckpoint> write_checkpoint(const fs::path& dir, uint64_t active_segment_id,
                                                 uint64_t active_offset, uint64_t lsn,
                                                 std::span<const uint64_t> live_segments,
                                                 std::span<const uint64_t> retired_segments, const KeyIndex& index,
                                                 FileSystem& fsys, workers::WorkerPool* pool = nullptr);
EngineResult<WrittenCheckpoint> write_checkpoint(const fs::path& dir, uint64_t active_segment_id,
                                                 uint64_t active_offset, uint64_t lsn,
                                                 std::span<const uint64_t> live_segments,
                                                 std::span<const uint64_t> retired_segments, CheckpointEntries entries,
                                                 FileSystem& fsys);

// A checkpoint of an open store: every segment file is live, none retired.
// Must not run while a compaction intent exists in the folder.
EngineResult<WrittenCheckpoint> write_store_checkpoint(const fs::path& dir, const Writer& writer,
                                                       const KeyIndex& index, FileSystem& fsys);

// Whether the newest checkpoint file by id begins with the magic, and its
// format_version; none when there is no such file or it cannot be read.
struct CheckpointVersion {
  bool has_magic = false;
  uint16_t format_version = 0;
};
std::optional<CheckpointVersion> newest_checkpoint_version(const fs::path& dir, FileSystem& fsys);

}  // namespace tq::store
