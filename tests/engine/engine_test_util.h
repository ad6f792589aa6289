// Shared fixtures of the engine tests: an embedder with a fixed identity,
// memory record builders, and a fresh store folder opened through the real
// open path. Their bodies are in engine_test_util.cc, compiled once into
// tq_test_support_engine for every test area that links it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/open_store.h"
#include "engine/record_sections.h"
#include "engine/store.h"
#include "engine/store_test_peer.h"
#include "store/recovery.h"
#include "store/segment_reader.h"
#include "store/store_lock.h"
#include "store/store_test_util.h"

namespace tq::engine::testing {

using store::testing::TempDir;

inline constexpr uint16_t kWidth = 8;

EmbeddingModelId test_model_id(uint8_t seed = 0xA0);

// An embedder that only has an identity; the store never embeds by itself.
class FixedEmbedder : public EmbedderHandle {
 public:
  explicit FixedEmbedder(uint16_t width = kWidth, EmbeddingModelId id = test_model_id());
  EmbeddingModelId model_id() const override;
  uint16_t width() const override;
  uint64_t max_document_tokens() const override;
  EngineResult<std::vector<float>> embed_query(std::string_view) const override;
  EngineResult<std::vector<float>> embed_document(std::string_view) const override;
  EngineResult<std::vector<float>> embed_document_interactive(std::string_view) const override;
  EngineResult<std::vector<std::vector<float>>> embed_documents(const std::vector<std::string>&) const override;
  EngineResult<uint64_t> count_document_tokens(std::string_view) const override;
  EngineResult<EmbeddedPieces> embed_memory_text(std::string_view) const override;

 private:
  uint16_t width_;
  EmbeddingModelId id_;
};

SharedEmbedder fixed_embedder(uint16_t width = kWidth, EmbeddingModelId id = test_model_id());

// A key whose time part is 1_700_000_000_000 + n and random part n.
ObjectKey key_n(uint64_t n);

// A deterministic vector for a number, never all zero.
std::vector<float> vector_for(uint64_t n, uint16_t width = kWidth);

struct MemoryDraft {
  std::string text;
  std::vector<std::string> tags;
  std::optional<std::vector<float>> embedding;
  std::optional<ChunkProvenance> provenance;
  ObjectKey partition;
  std::optional<MemoryGroupRef> group;
  std::vector<Edge> edges_out;
  std::optional<std::string> object_type;
  std::optional<std::string> branch;
  bool pending = false;
  bool injection_flagged = false;
  bool with_text = true;
};

store::Section section(SectionKind kind, std::string_view bytes);

store::DataBody memory_body(const MemoryDraft& m);

MemoryDraft plain_memory(uint64_t n);

store::DataBody tombstone_body(uint64_t deleted_at = 1700000000000ull);

// The first half of open_store on a file system of the test's own (a
// power-cut one), without the folder checks, with the given segment limit.
EngineResult<std::unique_ptr<Store>> open_on_file_system(const fs::path& dir, store::FileSystem& files,
                                                         uint64_t segment_limit);

std::unique_ptr<Store> open_or_die(const fs::path& dir, SharedEmbedder embedder = fixed_embedder(),
                                   const StoreEnvironment& env = default_environment());

// What the store asked of sync: its journal lines in order. Partitions in
// `read_only` are refused as shared read-only.
struct SyncRecord {
  std::vector<std::pair<JournalKind, ObjectKey>> journal;
  std::set<ObjectKey> read_only;
};

std::vector<ObjectKey> journal_keys(const SyncRecord& record);

class RecordingSyncState : public SyncState {
 public:
  explicit RecordingSyncState(SyncRecord& record) : record_(record) {}
  void append_journal(JournalKind kind, const ObjectKey& id) override;
  EngineStatus ensure_partition_writable(const ObjectKey& partition) override;
  EngineStatus mark_partitions_local_only_once(const std::vector<ObjectKey>&) override;
  EngineResult<bool> rewind_sync_cursor() override;
  std::optional<state::SyncCursorMeta> sync_cursor_copy() const override;

 private:
  SyncRecord& record_;
};

// Hooks that open a RecordingSyncState writing into `record`.
StoreEnvironment recording_sync_environment(SyncRecord& record);

// Commits memories n = first .. first + count - 1 in one group.
store::CommitOutcome remember_range(Store& s, uint64_t first, uint64_t count);

// The in-memory indexes describe exactly the live memories of the key index,
// each as its record says, and the listing's keys and counts follow them.
void expect_indexes_agree(const Store& s);

}  // namespace tq::engine::testing
