// The way into a store folder: open_store refuses a folder inside a
// cloud-synced folder, takes the store lock, checks every segment header
// against the embedder, loads the checkpointed state with recovery and hands
// everything to Store::open. Also the probe that tells whether a folder takes
// writes again, and the small folder tests and clean-ups the open uses.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "engine/embedder_handle.h"
#include "engine/store.h"
#include "platform/cloud_sync_folder.h"
#include "base/engine_error.h"

namespace tq::engine {

// Every store is opened with segments of at most 64 MiB.
inline constexpr uint64_t kStoreSegmentSizeLimit = 67108864;

inline constexpr const char* kLastStartFailureFileName = "last_start_failure.json";
inline constexpr const char* kSpaceProbeFileName = ".space_probe";
inline constexpr uint64_t kSpaceProbeBytes = 1048576;
// A folder holding this file holds no store: it stands in for one while the
// re-embedding tool swaps two store folders, and names where each store is.
// Opening it would start an empty store in the place of the real one, so
// the open refuses it.
inline constexpr const char* kSwapStandInFileName = "REEMBED-SWAP.txt";

// Opens the store folder for this process and returns the Store, or the
// error that refused it (the store lock is given back on every failure). A
// swap's stand-in is refused before anything is written into it.
EngineResult<std::unique_ptr<Store>> open_store(const std::filesystem::path& dir, SharedEmbedder embedder,
                                               const StoreEnvironment& env);

// Opens a folder that a restore just rebuilt from a snapshot: the steps of
// open_store, with the recovery reading the listed compaction-output
// segments (which the restore certified against the snapshot's own
// checkpoint) as live from the start of the log. Leaves
// "last_start_failure.json" alone.
EngineResult<std::unique_ptr<Store>> open_store_certified(const std::filesystem::path& dir, SharedEmbedder embedder,
                                                          const StoreEnvironment& env,
                                                          const std::vector<uint64_t>& certified_outputs);

// The refusal of a store folder inside a cloud-synced folder asks the one
// test every program shares.
using platform::cloud_sync_folder_of;

// Writes 1 MiB of zeros to ".space_probe" in the folder, flushes it and
// removes it again; the first error of creating, writing or flushing.
IoStatus space_probe(const std::filesystem::path& dir, store::FileSystem& fsys);

// The embedding model a store folder's segments were written with: the
// model id and width of the first segment with a header; none while no
// segment has one yet. Takes no lock and changes nothing.
struct WrittenModel {
  EmbeddingModelId id{};
  uint16_t width = 0;
};
EngineResult<std::optional<WrittenModel>> written_embedding_model(const std::filesystem::path& dir,
                                                                  store::FileSystem& fsys);

// Removes "last_start_failure.json" in the folder; a missing file is no error.
IoStatus clear_start_failure(const std::filesystem::path& dir,
                             store::FileSystem& fsys);

}  // namespace tq::engine
