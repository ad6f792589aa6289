// The values that connector sources exchange with the store: a source's
// identity, the state of one source file, what a commit of a file's pieces
// takes and gives back, the per-connector counts of diagnostics, and the
// catalogues' lists of keys by source. Plain data; owns nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/object_key.h"
#include "engine/embedder_handle.h"
#include "engine/record_sections.h"

namespace tq::engine {

// A connector source: (connector id, source uri), compared byte for byte.
struct SourceKey {
  std::string connector_id;
  std::string source_uri;
  auto operator<=>(const SourceKey&) const = default;
  bool operator==(const SourceKey&) const = default;
};

// The source state record that describes the folder and file structure of a
// connector rather than one file.
inline constexpr std::string_view kConnectorStructureUri = "__connector_structure__";

// One source state record of a file: its key and what it says.
struct SourceState {
  ObjectKey key;
  SyncSourceProvenance state;
  bool operator==(const SourceState&) const = default;
};
// The states of a connector's sources, by source URI.
using SourceStates = std::unordered_map<std::string, SourceState>;

// Which of the two source catalogues.
enum class SourceCatalogueKind : uint8_t { SourceRecords, Pieces };

// One catalogue entry: the source and the keys listed for it, in the order
// they were added.
struct SourceKeyList {
  std::string connector_id;
  std::string source_uri;
  std::vector<ObjectKey> keys;
};
// The entries by source. The map key joins both texts with the length of the
// first in front, so no pair of texts can stand for another.
using SourceKeyLists = std::unordered_map<std::string, SourceKeyList>;
std::string source_list_key(std::string_view connector_id, std::string_view source_uri);

// Whether a commit names a branch for a file's pieces. Left open gives no
// branch, like an explicit none.
struct BranchChoice {
  enum class Kind : uint8_t { LeftOpen, NoBranch, Branch };
  Kind kind = Kind::LeftOpen;
  std::string branch;
  std::optional<std::string> as_optional() const {
    return kind == Kind::Branch ? std::optional<std::string>(branch) : std::nullopt;
  }
};

// A file's commit: the file's new pieces with one vector each (in piece
// order), its new state, the partition (none: the store's current one), the
// branch, and the prompt-injection test (none: looks_like_prompt_injection).
struct SourceCommitRequest {
  std::string connector_id;
  std::string source_uri;
  std::vector<SourceChunk> chunks;
  std::vector<std::vector<float>> embeddings;
  SyncSourceProvenance state;
  std::optional<ObjectKey> partition;
  BranchChoice branch;
  InjectionTest looks_like_injection;
};

// The keys a commit wrote: the new pieces in order, then the new state.
struct SourceCommitResult {
  std::vector<ObjectKey> chunk_keys;
  ObjectKey source_state_key;
};

// A file seen again with another size or time but no new content.
struct FileStatsItem {
  std::string source_uri;
  uint64_t size = 0;
  __int128 mtime_ns = 0;
};

// The file a connector is about to commit: its source, its new state, and
// where its pieces go.
struct SourceFileDescriptor {
  std::string connector_id;
  std::string source_uri;
  SyncSourceProvenance state;
  std::optional<ObjectKey> partition;
  BranchChoice branch;
  InjectionTest looks_like_injection;
};

// Splits the prepared pieces to the embedder's token budget and embeds them
// as documents: the pieces as they will be stored and one vector each. The
// model runtime supplies it; without one the pieces are embedded whole.
using SourceChunkEmbedding =
    std::function<EngineResult<std::pair<std::vector<SourceChunk>, std::vector<std::vector<float>>>>(
        const EmbedderHandle& embedder, const std::vector<SourceChunk>& chunks)>;

// One failed file of a connector.
struct ConnectorFailure {
  std::string source_uri;
  std::string error;
  bool operator==(const ConnectorFailure&) const = default;
};

// What diagnostics shows of one connector's source state records.
struct ConnectorSourceStats {
  uint64_t files = 0;
  uint64_t synced = 0;
  uint64_t failed = 0;
  std::vector<ConnectorFailure> failures;
  uint64_t reindex_remaining_files = 0;
  uint64_t last_sync_unix_ms = 0;
  uint64_t duplicate_live_sources = 0;
  bool operator==(const ConnectorSourceStats&) const = default;
};

// The ingest version of the content hashes this build writes; a complete
// file whose hash names another version is due for a re-index.
inline constexpr uint32_t kCurrentIngestVersion = 7;

// The number after the text's last "-v" when everything after it is decimal
// digits (an optional leading "+" allowed) that fit 32 bits; else none.
std::optional<uint32_t> parse_version_suffix(std::string_view text);

}  // namespace tq::engine
