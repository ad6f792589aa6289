// Shared fixtures of the engine tests: an embedder with a fixed identity,
// memory record builders, and a fresh store folder opened through the real
// open path.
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
#include "vector/fp16_section.h"

namespace tq::engine::testing {

using store::testing::TempDir;

inline constexpr uint16_t kWidth = 8;

inline EmbeddingModelId test_model_id(uint8_t seed = 0xA0) {
  EmbeddingModelId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + i);
  return id;
}

// An embedder that only has an identity; the store never embeds by itself.
class FixedEmbedder : public EmbedderHandle {
 public:
  explicit FixedEmbedder(uint16_t width = kWidth, EmbeddingModelId id = test_model_id()) : width_(width), id_(id) {}
  EmbeddingModelId model_id() const override { return id_; }
  uint16_t width() const override { return width_; }
  uint64_t max_document_tokens() const override { return 2048; }
  EngineResult<std::vector<float>> embed_query(std::string_view) const override { return refused(); }
  EngineResult<std::vector<float>> embed_document(std::string_view) const override { return refused(); }
  EngineResult<std::vector<float>> embed_document_interactive(std::string_view) const override { return refused(); }
  EngineResult<std::vector<std::vector<float>>> embed_documents(const std::vector<std::string>&) const override {
    return make_err(EngineError(EngineError::Kind::Embedding, "no model in tests"));
  }
  EngineResult<uint64_t> count_document_tokens(std::string_view) const override {
    return make_err(EngineError(EngineError::Kind::Embedding, "no model in tests"));
  }
  EngineResult<EmbeddedPieces> embed_memory_text(std::string_view) const override {
    return make_err(EngineError(EngineError::Kind::Embedding, "no model in tests"));
  }

 private:
  static EngineResult<std::vector<float>> refused() {
    return make_err(EngineError(EngineError::Kind::Embedding, "no model in tests"));
  }
  uint16_t width_;
  EmbeddingModelId id_;
};

inline SharedEmbedder fixed_embedder(uint16_t width = kWidth, EmbeddingModelId id = test_model_id()) {
  return std::make_shared<FixedEmbedder>(width, id);
}

// A key whose time part is 1_700_000_000_000 + n and random part n.
inline ObjectKey key_n(uint64_t n) { return store::testing::key_n(n); }

// A deterministic vector for a number, never all zero.
inline std::vector<float> vector_for(uint64_t n, uint16_t width = kWidth) {
  std::vector<float> v(width);
  for (size_t i = 0; i < width; ++i) v[i] = static_cast<float>(((n * 31 + i * 7) % 17) + 1) / 17.0f;
  return v;
}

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

inline store::Section section(SectionKind kind, std::string_view bytes) {
  return store::Section{kind_byte(kind), std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

inline store::DataBody memory_body(const MemoryDraft& m) {
  store::DataBody body;
  body.header.block_type = 0;
  body.header.vector_eligible = true;
  body.header.pending = m.pending;
  body.header.injection_flagged = m.injection_flagged;
  if (m.with_text) body.sections.push_back(section(SectionKind::Text, m.text));
  if (!m.tags.empty())
    body.sections.push_back(store::Section{kind_byte(SectionKind::Tags), encode_tags_section(m.tags)});
  if (!m.edges_out.empty())
    body.sections.push_back(store::Section{kind_byte(SectionKind::EdgesOut), encode_edges_section(m.edges_out)});
  if (m.provenance)
    body.sections.push_back(store::Section{kind_byte(SectionKind::Provenance), encode_chunk_provenance(*m.provenance)});
  if (m.object_type) body.sections.push_back(section(SectionKind::ObjectType, *m.object_type));
  if (auto s = encode_partition_section(m.partition)) body.sections.push_back(*s);
  if (auto s = encode_branch_scope_section(m.branch)) body.sections.push_back(*s);
  if (m.group) body.sections.push_back(encode_memory_group_section(m.group->group_id, m.group->index, false, 2));
  if (m.embedding)
    body.sections.push_back(
        store::Section{kind_byte(SectionKind::Embedding), vector::fp16_section_from_f32(*m.embedding)});
  return body;
}

inline MemoryDraft plain_memory(uint64_t n) {
  MemoryDraft m;
  m.text = "memory number " + std::to_string(n) + " about topic" + std::to_string(n % 7);
  m.embedding = vector_for(n);
  return m;
}

inline store::DataBody tombstone_body(uint64_t deleted_at = 1700000000000ull) {
  store::DataBody body;
  body.header.deleted = true;
  body.header.deleted_at = deleted_at;
  body.header.block_type = 255;
  return body;
}

// The first half of open_store on a file system of the test's own (a
// power-cut one), without the folder checks, with the given segment limit.
inline EngineResult<std::unique_ptr<Store>> open_on_file_system(const fs::path& dir, store::FileSystem& files,
                                                                uint64_t segment_limit) {
  StoreEnvironment env = default_environment();
  env.file_system = &files;
  store::evict_store_handles(dir);
  TQ_ASSIGN_OR_RETURN(store::StoreLock taken, store::StoreLock::acquire(dir, files));
  std::optional<store::StoreLock> lock(std::move(taken));
  TQ_TRY(store::scan_store_dir(dir, files));
  TQ_ASSIGN_OR_RETURN(store::RecoveryResult recovery, store::open_checkpoint_state(dir, files));
  return Store::open(dir, fixed_embedder(), segment_limit, lock, std::move(recovery), env);
}

inline std::unique_ptr<Store> open_or_die(const fs::path& dir, SharedEmbedder embedder = fixed_embedder(),
                                          const StoreEnvironment& env = default_environment()) {
  auto opened = open_store(dir, std::move(embedder), env);
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error().to_string();
    return nullptr;
  }
  return std::move(opened).value();
}

// What the store asked of sync: its journal lines in order. Partitions in
// `read_only` are refused as shared read-only.
struct SyncRecord {
  std::vector<std::pair<JournalKind, ObjectKey>> journal;
  std::set<ObjectKey> read_only;
};

inline std::vector<ObjectKey> journal_keys(const SyncRecord& record) {
  std::vector<ObjectKey> keys;
  for (const auto& line : record.journal) keys.push_back(line.second);
  return keys;
}

class RecordingSyncState : public SyncState {
 public:
  explicit RecordingSyncState(SyncRecord& record) : record_(record) {}
  void append_journal(JournalKind kind, const ObjectKey& id) override { record_.journal.emplace_back(kind, id); }
  EngineStatus ensure_partition_writable(const ObjectKey& partition) override {
    if (record_.read_only.contains(partition))
      return make_err(EngineError::config(
          "this partition is shared with you read-only, so memories can't be added or forgotten in it on this "
          "computer"));
    return {};
  }
  EngineStatus mark_partitions_local_only_once(const std::vector<ObjectKey>&) override { return {}; }
  EngineResult<bool> rewind_sync_cursor() override { return false; }
  std::optional<state::SyncCursorMeta> sync_cursor_copy() const override { return std::nullopt; }

 private:
  SyncRecord& record_;
};

// Hooks that open a RecordingSyncState writing into `record`.
inline StoreEnvironment recording_sync_environment(SyncRecord& record) {
  StoreEnvironment env = default_environment();
  env.open_sync_state = [&record](const fs::path&, store::FileSystem&) -> EngineResult<std::unique_ptr<SyncState>> {
    return std::unique_ptr<SyncState>(std::make_unique<RecordingSyncState>(record));
  };
  return env;
}

// Commits memories n = first .. first + count - 1 in one group.
inline store::CommitOutcome remember_range(Store& s, uint64_t first, uint64_t count) {
  store::GroupBuilder group;
  for (uint64_t n = first; n < first + count; ++n)
    group.add(store::record_type::kMemory, key_n(n), memory_body(plain_memory(n)));
  auto outcome = StoreTestPeer(s).commit(std::move(group));
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().to_string());
  return outcome.ok() ? std::move(outcome).value() : store::CommitOutcome{};
}

}  // namespace tq::engine::testing

namespace tq::engine::testing {

// The in-memory indexes describe exactly the live memories of the key index,
// each as its record says, and the listing's keys and counts follow them.
inline void expect_indexes_agree(const Store& s) {
  size_t memories = 0, with_vector = 0, with_text = 0;
  for (const auto& [key, entry] : engine::StoreTestPeer(s).key_index().entries()) {
    if (entry.deleted || entry.record_type != store::record_type::kMemory) {
      EXPECT_FALSE(engine::StoreTestPeer(s).sidecar().slot_of(key)) << key.to_string();
      EXPECT_FALSE(engine::StoreTestPeer(s).fts().doc_len(key)) << key.to_string();
      if (engine::StoreTestPeer(s).derived().filter_index) {
        EXPECT_FALSE(engine::StoreTestPeer(s).derived().filter_index->contains(key)) << key.to_string();
      }
      continue;
    }
    ++memories;
    auto record = s.read_record(entry);
    ASSERT_TRUE(record.ok()) << record.error().to_string();
    const store::DataBody* body = store::as_data(record->body);
    ASSERT_NE(body, nullptr);
    ASSERT_TRUE(engine::StoreTestPeer(s).derived().filter_index);
    auto it = engine::StoreTestPeer(s).derived().filter_index->find(key);
    ASSERT_NE(it, engine::StoreTestPeer(s).derived().filter_index->end()) << key.to_string();
    EXPECT_EQ(it->second, indexed_fields_of(key, *body).filter);
    const bool has_vector = first_section(body->sections, SectionKind::Embedding) != nullptr;
    EXPECT_EQ(engine::StoreTestPeer(s).sidecar().slot_of(key).has_value(), has_vector) << key.to_string();
    with_vector += has_vector;
    const bool has_text = first_section(body->sections, SectionKind::Text) != nullptr;
    EXPECT_EQ(engine::StoreTestPeer(s).derived().ordered_keys.contains(key), has_text) << key.to_string();
    if (has_text) {
      ++with_text;
      EXPECT_TRUE(engine::StoreTestPeer(s).fts().text_hash(key).has_value()) << key.to_string();
    }
  }
  EXPECT_EQ(engine::StoreTestPeer(s).derived().filter_index ? engine::StoreTestPeer(s).derived().filter_index->size() : 0, memories);
  // The listing's keys and counts follow the filter index as if built anew.
  if (engine::StoreTestPeer(s).derived().filter_index) {
    EXPECT_TRUE(engine::StoreTestPeer(s).derived().listing == ListingIndex::build(*engine::StoreTestPeer(s).derived().filter_index));
  }
  EXPECT_EQ(engine::StoreTestPeer(s).sidecar().size(), with_vector);
  EXPECT_EQ(engine::StoreTestPeer(s).derived().ordered_keys.size(), with_text);
}

}  // namespace tq::engine::testing
