// Two store folders with sync on, "here" and "there", each opened through
// the real store open with its sync state and one test clock, an embedder
// whose document embedding the test can make fail, and the small writes
// and reads the apply and round tests share: memories and partitions
// committed through the store's write path and journaled as the store's own
// operations journal them, and the operations that leave a store.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/store_test_peer.h"
#include "engine/word_embedder.h"
#include "sync/journal_file.h"
#include "sync/outgoing_ops.h"
#include "sync/sync_fixture.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"

namespace tq::sync::testing {

using engine::testing::key_n;

// Embeds documents from their bytes; fails while `failures` is above 0 (a
// model worker that stopped), counting every call.
class FlakyEmbedder : public engine::testing::FixedEmbedder {
 public:
  explicit FlakyEmbedder(uint16_t width = engine::testing::kWidth,
                         engine::EmbeddingModelId id = engine::testing::test_model_id())
      : FixedEmbedder(width, id) {}
  EngineResult<std::vector<float>> embed_document(std::string_view text) const override {
    ++calls;
    if (failures > 0) {
      --failures;
      return make_err(EngineError::embedding("the model worker stopped"));
    }
    std::vector<float> v = engine::testing::WordEmbedder::text_vector(text);
    v.resize(width(), 0.5f);
    return v;
  }
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> failures{0};
};

// Writes into one open store as its own operations would.
struct StoreHand {
  engine::Store& store;

  void commit(uint8_t type, const ObjectKey& key, store::DataBody body) {
    store::GroupBuilder group;
    group.add(type, key, std::move(body));
    auto done = engine::StoreTestPeer(store).commit(std::move(group));
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }
  void memory(uint64_t n, engine::testing::MemoryDraft draft, bool journaled = true) {
    commit(store::record_type::kMemory, key_n(n), engine::testing::memory_body(draft));
    if (journaled) journal(engine::JournalKind::Memory, n);
  }
  void partition(uint64_t n, const std::string& name, bool archived = false, bool journaled = true) {
    store::DataBody body;
    body.header.block_type = 255;
    engine::PartitionMetaOnDisk meta{name, archived, std::nullopt};
    body.sections.push_back({store::kind_byte(store::SectionKind::PartitionMeta), engine::encode_partition_meta(meta)});
    commit(store::record_type::kPartition, key_n(n), std::move(body));
    if (journaled) journal(engine::JournalKind::Partition, n);
  }
  void forget(uint64_t n, uint64_t deleted_at, bool keep_sections = true) {
    store::DataBody body = engine::testing::tombstone_body(deleted_at);
    if (keep_sections) {
      auto entry = engine::StoreTestPeer(store).key_index().get(key_n(n));
      ASSERT_TRUE(entry);
      auto record = store.read_record(*entry);
      ASSERT_TRUE(record.ok());
      body.sections = store::as_data(record->body)->sections;
    }
    commit(store::record_type::kMemory, key_n(n), std::move(body));
    journal(engine::JournalKind::Memory, n);
  }
  void journal(engine::JournalKind kind, uint64_t n) { engine::StoreTestPeer(store).journal_op(kind, key_n(n)); }

  JournalSyncState& state() {
    JournalSyncState* out = nullptr;
    store.with_sync_state([&](engine::SyncState& s) { out = &dynamic_cast<JournalSyncState&>(s); });
    return *out;
  }
  std::optional<store::DataBody> body(uint64_t n) { return body(key_n(n)); }
  std::optional<store::DataBody> body(const ObjectKey& key) {
    auto entry = engine::StoreTestPeer(store).key_index().get(key);
    if (!entry) return std::nullopt;
    auto record = store.read_record(*entry);
    if (!record.ok() || !store::as_data(record->body)) return std::nullopt;
    return *store::as_data(record->body);
  }
  bool live(uint64_t n) {
    auto entry = engine::StoreTestPeer(store).key_index().get(key_n(n));
    return entry && !entry->deleted;
  }
  // Every operation of the store's personal base.
  std::vector<records::SyncOp> base() {
    auto all = all_sync_ops(store, std::nullopt);
    EXPECT_TRUE(all.ok()) << all.error().to_string();
    return all.ok() ? all->first : std::vector<records::SyncOp>{};
  }
  records::SyncOp op_of(uint64_t n) {
    for (records::SyncOp& op : base()) {
      const auto* create = std::get_if<records::SyncOp::Create>(&op.value);
      if (create && create->key == key_n(n).to_string()) return op;
    }
    ADD_FAILURE() << "no create for key " << n;
    return records::SyncOp{records::SyncOp::Tombstone{}};
  }
  std::vector<JournalLine> journal_lines() {
    auto read = read_sync_journal(journal_path(store.dir()), store.file_system());
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : std::vector<JournalLine>{};
  }
};

class SyncPair : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set(1'800'000'000'000);
    for (const TempDir* dir : {&here_dir_, &there_dir_}) {
      auto fresh = new_sync_state(dir->path(), store::FileSystem::real(), clock_.clock());
      ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
    }
    here_ = open(here_dir_.path());
    there_ = open(there_dir_.path());
    ASSERT_TRUE(here_ && there_);
  }

  std::unique_ptr<engine::Store> open(const fs::path& dir) {
    engine::StoreEnvironment env = engine::default_environment();
    env.open_sync_state = sync_state_opener(clock_.clock());
    return engine::testing::open_or_die(dir, embedder_, env);
  }

  StoreHand here() { return StoreHand{*here_}; }
  StoreHand there() { return StoreHand{*there_}; }

  ManualClock clock_;
  std::shared_ptr<FlakyEmbedder> embedder_ = std::make_shared<FlakyEmbedder>();
  TempDir here_dir_, there_dir_;
  std::unique_ptr<engine::Store> here_, there_;
};

}  // namespace tq::sync::testing
