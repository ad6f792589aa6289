// Reading a store folder for re-embedding: every key of the key index that
// recovery rebuilds, with its record read whole, held in memory in the order
// the store wrote them, so that each original write group can be written
// again as one group. Reads the folder through the file system it is given;
// writes only what recovery itself repairs (a torn tail).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/object_key.h"
#include "base/result.h"
#include "store/file_system.h"
#include "store/record.h"

namespace tq::maintenance {

enum class EntryKind : uint8_t { kLive, kTombstone, kEvicted };

// One key of the source store.
struct MigrationEntry {
  EntryKind kind = EntryKind::kLive;
  ObjectKey key;
  // The write group that wrote the key's newest record; keys that share it
  // were saved together (the pieces of one long memory).
  uint64_t lsn = 0;
  uint8_t record_type = 0;
  // Live objects and tombstones: the header and the sections as read, any
  // dictionary-compressed section already expanded.
  store::RecordHeader header;
  std::vector<store::Section> sections;
  // Live objects: the first text section, invalid UTF-8 replaced; empty
  // without one.
  std::string text;
};

struct SourceEntries {
  // Ordered by (lsn, key): write groups in the order they were written.
  std::vector<MigrationEntry> entries;
  // live_count() of the recovered key index.
  uint64_t index_live_count = 0;
};

Result<SourceEntries, Error> read_source_entries(const std::filesystem::path& dir, store::FileSystem& fsys);

// The entries' write groups: [begin, end) ranges of one lsn each, in order.
std::vector<std::pair<size_t, size_t>> write_groups(const std::vector<MigrationEntry>& entries);

}  // namespace tq::maintenance
