// How a watch pass keeps one source record per connector file in the store
// beside the file's pieces: whether a file's content is current, embedding
// an extracted file, committing a file with its failure bookkeeping, the
// batched refresh of sizes and times, removing sources whose files are
// gone (found missing by a full walk, or named by change notices), the
// connector's structure memory, and binding connectors to the
// partitions their users chose; plus the two path helpers of the watch-list
// update.
//
// A source the user forgot keeps its record with `user_deleted`, and
// nothing here brings its content back: the content decision, the commit
// (which looks again under the lock) and the structure memory all stop at
// that mark, and a removed file of such a source loses its pieces but keeps
// the record.
//
// The store helpers run with the store held by the caller (exclusively for
// those that write), except flush_metadata_refreshes and
// bind_pending_partitions, which take it themselves, and
// embed_extracted_file, which needs no store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/shared_store.h"
#include "engine/sources/source_types.h"
#include "ingest/file_ingest.h"
#include "sources/source_records.h"
#include "watcher/watcher_objects.h"

namespace tq::watcher {

enum class ContentDecision : uint8_t { kUnchanged = 0, kUserDeleted = 1, kIngest = 2, kReindex = 3 };

struct SourceSyncOutcome {
  enum class Kind : uint8_t { kIngestedNew, kIngestedChanged, kUnchanged, kFailed, kRemoved, kUserDeleted };
  Kind kind = Kind::kUnchanged;
  std::string message;  // kFailed

  static SourceSyncOutcome of(Kind kind) { return SourceSyncOutcome{kind, {}}; }
  static SourceSyncOutcome failed(std::string message) { return SourceSyncOutcome{Kind::kFailed, std::move(message)}; }
  bool ingested() const { return kind == Kind::kIngestedNew || kind == Kind::kIngestedChanged; }
  bool operator==(const SourceSyncOutcome&) const = default;
};

// A file whose content turned out unchanged while its size or time moved.
struct MetadataRefresh {
  std::string source_uri;
  uint64_t size = 0;
  __int128 mtime_ns = 0;
};

struct SourceFailure {
  std::string source_uri;
  std::string message;
  bool operator==(const SourceFailure&) const = default;
};

// An extracted file with its pieces embedded, or the failure that stopped
// it (transient failures are retried by later passes).
struct EmbeddedFile {
  ingest::ExtractedSource extracted;
  std::vector<engine::SourceChunk> chunks;
  std::vector<std::vector<float>> vectors;
  std::optional<std::string> failure;
  bool transient = false;
};

// --- Path helpers --------------------------------------------------------

struct WatchTarget {
  fs::path path;
  bool folder_of_single_file = false;  // watched alone, not as a tree
};
// A root that is a file, or a missing ".json" or ".zip" root, is watched
// through its folder; anything else as itself.
WatchTarget watch_target_for_root(const fs::path& root);
// The path, and its canonical form when that exists and differs.
std::vector<fs::path> path_and_canonical(const fs::path& path);

// --- Store helpers -------------------------------------------------------

EngineResult<ContentDecision> source_content_decision(const engine::Store& store, std::string_view connector_id,
                                                      std::string_view source_uri, std::string_view new_hash);

// Builds the file's pieces for the connector and embeds them through
// `embed` (the model runtime's splitting and embedding); no store access.
EmbeddedFile embed_extracted_file(const engine::EmbedderHandle& embedder, const engine::SourceChunkEmbedding& embed,
                                  std::string_view connector_id, ingest::ExtractedSource extracted);

SourceSyncOutcome commit_source_file(engine::Store& store, std::string_view connector_id,
                                     const sources::SourceEntry& entry, const EmbeddedFile& file,
                                     const std::optional<ObjectKey>& partition,
                                     const std::optional<std::string>& head_label);

EngineStatus record_source_failure(engine::Store& store, std::string_view connector_id, std::string_view source_uri,
                                   std::string_view content_hash, std::string_view message);

// Takes the store itself; empties `pending`, and adds one failure per entry
// when the write fails.
void flush_metadata_refreshes(engine::SharedStore& shared, std::string_view connector_id,
                              std::vector<MetadataRefresh>& pending, std::vector<SourceFailure>& failures);

// Removes the sources the walk no longer finds (an empty walk removes
// nothing; one that left `left_out_as_private` files out as private saw the
// root, and is not empty); answers (source_uri, kRemoved or kFailed) per
// source touched. The connector's states come from the store's states_of,
// which answers from memory when nothing was written since the pass read
// them.
std::vector<std::pair<std::string, SourceSyncOutcome>> reconcile_deleted_sources(
    engine::Store& store, std::string_view connector_id, const std::vector<sources::SourceEntry>& entries,
    const std::set<std::string>& kept, size_t left_out_as_private, WatchLog& log);

// Removes the sources of files that change notices showed gone (source
// URIs below the root): each one's own source and, for a container, its
// members' ("<uri>#..."). A source the user forgot loses its pieces and
// keeps its record, as in reconciliation.
std::vector<std::pair<std::string, SourceSyncOutcome>> remove_vanished_sources(
    engine::Store& store, std::string_view connector_id, const std::vector<std::string>& vanished);

// What check_structure_memory decided: a final outcome, or write it.
struct StructureCheck {
  std::optional<SourceSyncOutcome> final_outcome;
  bool is_new = false;  // when written
};
// A stored structure memory that is still current has its pieces brought
// to the head label and, when the connector has one, into its partition,
// so that a connector moved to another partition takes its structure along.
EngineResult<StructureCheck> check_structure_memory(engine::Store& store, std::string_view connector_id,
                                                    std::string_view content_hash,
                                                    const std::optional<ObjectKey>& partition,
                                                    const std::optional<std::string>& head_label);
// `embedded` holds the pieces and vectors, or the failure of embedding them.
SourceSyncOutcome commit_structure_memory(engine::Store& store, std::string_view connector_id,
                                          std::string_view content_hash,
                                          const EngineResult<std::pair<std::vector<engine::SourceChunk>,
                                                                       std::vector<std::vector<float>>>>& embedded,
                                          bool is_new, const std::optional<ObjectKey>& partition,
                                          const std::optional<std::string>& head_label);

// Binds every connector waiting for a partition by name (found, else
// created); the number bound. The store is taken for each partition and
// given back before the registry's lock is waited for.
EngineResult<uint64_t> bind_pending_partitions(engine::SharedStore& shared, const fs::path& store_dir);

}  // namespace tq::watcher
