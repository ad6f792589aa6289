// Writing the re-embedded store: a new store folder with one segment log
// stamped with the new model, every source write group written again as one
// group with the same members in (lsn, key) order, live records that carry
// a vector embedded anew, everything else unchanged. Also the check of the
// written store against the entries. Writes only the migration folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/result.h"
#include "engine/embedder_handle.h"
#include "maintenance/reembed_entries.h"
#include "store/file_system.h"

namespace tq::maintenance {

struct MigrationCounts {
  uint64_t reembedded = 0;
  uint64_t carried_forward = 0;
  uint64_t tombstones = 0;
  uint64_t evicted = 0;
};

struct WriteProgress {
  // After the entries that pass each multiple of 50, and after the last.
  std::function<void(uint64_t written, uint64_t total, std::chrono::nanoseconds elapsed)> entries_written;
  // After each write group is flushed (for the tests' stop at every step).
  std::function<void(uint64_t groups_written)> group_written;
};

inline constexpr uint64_t kProgressEvery = 50;

Result<MigrationCounts, Error> migrate_entries(const std::filesystem::path& migration_dir,
                                               const std::vector<MigrationEntry>& entries,
                                               const engine::EmbedderHandle& embedder, const WriteProgress& progress,
                                               store::FileSystem& fsys);

// Opens the written store as the daemon would and checks it holds the same
// live keys: memories by their text, every other record by its type and
// sections. The store is closed again before this returns.
Status<Error> verify_migrated_store(const std::filesystem::path& migration_dir, engine::SharedEmbedder embedder,
                                    const std::vector<MigrationEntry>& entries, uint64_t live);

// "1.5s", "850ms", "12.25µs": the elapsed time of the progress lines.
std::string elapsed_text(std::chrono::nanoseconds elapsed);

}  // namespace tq::maintenance
