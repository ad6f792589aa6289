// The operations that leave a store, built from its records for the keys
// its journal names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "sync/outgoing_ops.h"
#include "sync/sync_store.h"
#include "sync/synced_store.h"
#include "vector/fp16_section.h"

namespace tq::sync {
namespace {

using engine::JournalKind;
using engine::StoreTestPeer;
using engine::testing::MemoryDraft;
using engine::testing::memory_body;
using engine::testing::plain_memory;
using records::SyncOp;
using testing::key_n;

// One day in milliseconds, the unit of the clock and of deleted_at.
constexpr uint64_t kDay = 86'400'000;

// Writes records and journal lines in separate steps, so a test decides which keys the journal
// names and in what order, whatever the store contains. A record committed without a line is a
// change that was never journaled.
class OutgoingOps : public testing::SyncedStore {
 protected:
  void SetUp() override {
    SyncedStore::SetUp();
    store_ = open_store();
    ASSERT_TRUE(store_);
  }
  // Goes straight to the store's commit and adds no journal line; a test that wants one calls
  // journal afterwards.
  void commit(uint8_t type, const ObjectKey& key, store::DataBody body) {
    store::GroupBuilder group;
    group.add(type, key, std::move(body));
    auto done = StoreTestPeer(*store_).commit(std::move(group));
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }
  void memory(uint64_t n, MemoryDraft draft) { commit(store::record_type::kMemory, key_n(n), memory_body(draft)); }
  void partition(uint64_t n, const std::string& name) {
    store::DataBody body;
    engine::PartitionMetaOnDisk meta{name, false, std::nullopt};
    body.sections.push_back({store::kind_byte(store::SectionKind::PartitionMeta), engine::encode_partition_meta(meta)});
    commit(store::record_type::kPartition, key_n(n), std::move(body));
  }
  void journal(JournalKind kind, uint64_t n) { StoreTestPeer(*store_).journal_op(kind, key_n(n)); }
  void journal(uint64_t n) { journal(JournalKind::Memory, n); }
  // The reference is used after the callback has returned, so it is good only as long as store_ is
  // open and keeps the same state object.
  JournalSyncState& state() {
    JournalSyncState* out = nullptr;
    store_->with_sync_state([&](engine::SyncState& s) { out = &dynamic_cast<JournalSyncState&>(s); });
    return *out;
  }
  SyncBatch batch(std::optional<std::string> partition = std::nullopt, uint64_t after = 0, size_t max_ids = 2000) {
    auto got = pending_sync_batch(*store_, partition, after, max_ids);
    // ASSERT needs a function that returns void, so a failure is recorded here and the test goes
    // on with an empty batch.
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() ? *got : SyncBatch{};
  }
  static std::string key_of(const SyncOp& op) {
    return std::visit(
        [](const auto& v) -> std::string {
          // Operation types name their key either `key` or `id`. The member that exists is chosen
          // at compile time, so one visitor serves them all.
          if constexpr (requires { v.key; }) return v.key;
          else return v.id;
        },
        op.value);
  }
  static std::vector<std::string> keys_of(const std::vector<SyncOp>& ops) {
    std::vector<std::string> keys;
    for (const SyncOp& op : ops) keys.push_back(key_of(op));
    return keys;
  }

  std::unique_ptr<engine::Store> store_;
};

TEST_F(OutgoingOps, AKeyChangedManyTimesTravelsOnceWithItsLastTime) {
  memory(1, plain_memory(1));
  journal(1);
  clock_.set(2'000'000);
  journal(1);
  journal(1);
  SyncBatch got = batch();
  ASSERT_EQ(got.ops.size(), 1u);
  const auto& create = std::get<SyncOp::Create>(got.ops[0].value);
  // The second and third lines are both made at 2'000'000, so the third is stamped one higher.
  // Only that last time travels, although `upto` covers all three lines.
  EXPECT_EQ(create.t, 2'000'001u);
  EXPECT_EQ(got.upto, 3u);
  EXPECT_FALSE(got.more);
}

TEST_F(OutgoingOps, TheIdLimitStopsBeforeANewKeyAndRepeatsStillCount) {
  for (uint64_t n : {1, 2, 3}) memory(n, plain_memory(n));
  for (uint64_t n : {1, 2, 1, 3}) journal(n);
  SyncBatch got = batch(std::nullopt, 0, 2);
  EXPECT_EQ(keys_of(got.ops), (std::vector<std::string>{key_n(1).to_string(), key_n(2).to_string()}));
  EXPECT_EQ(got.upto, 3u);
  EXPECT_TRUE(got.more);
  // Going on from the returned `upto` gives exactly the rest, with no line repeated or passed
  // over.
  SyncBatch rest = batch(std::nullopt, got.upto, 2);
  EXPECT_EQ(keys_of(rest.ops), (std::vector<std::string>{key_n(3).to_string()}));
  EXPECT_EQ(rest.upto, 4u);
  EXPECT_FALSE(rest.more);
}

TEST_F(OutgoingOps, WhatMustNotTravelIsPassedOverButItsLinesAreConsumed) {
  const ObjectKey local = key_n(100);
  const ObjectKey shared = key_n(101);
  MemoryDraft in_local = plain_memory(1);
  in_local.partition = local;
  MemoryDraft in_shared = plain_memory(2);
  in_shared.partition = shared;
  MemoryDraft connector = plain_memory(3);
  // A memory that a connector brought in stays out because of this provenance, even though it lies
  // in the default partition.
  connector.provenance = engine::ChunkProvenance{"notes", "file:///n.md"};
  memory(1, in_local);
  memory(2, in_shared);
  memory(3, connector);
  state().meta.local_only.insert(local.to_string());
  state().meta.shared[shared.to_string()].org_id = "org";
  for (uint64_t n : {1, 2, 3}) journal(n);
  StoreTestPeer(*store_).journal_op(JournalKind::Partition, ObjectKey{});  // the default partition

  SyncBatch personal = batch();
  EXPECT_TRUE(personal.ops.empty());
  // The batch is empty but still moves past all four lines. If `upto` stayed at 0, the same lines
  // would be looked at again each time and could never be acknowledged out of the journal.
  EXPECT_EQ(personal.upto, 4u);
  // The shared partition's own stream carries its memory.
  SyncBatch own = batch(shared.to_string());
  EXPECT_EQ(keys_of(own.ops), (std::vector<std::string>{key_n(2).to_string()}));
  // A partition that is not shared starts from `after` alone.
  SyncBatch other = batch(key_n(102).to_string(), 2);
  EXPECT_TRUE(other.ops.empty());
  EXPECT_EQ(other.upto, 4u);
}

TEST_F(OutgoingOps, ACreateCarriesTheRecordAsStored) {
  MemoryDraft draft;
  draft.text = "the cat sat";
  draft.tags = {"a", "b"};
  draft.object_type = "note";
  draft.edges_out = {{key_n(9), "relates"}};
  draft.embedding = engine::testing::vector_for(5);
  draft.partition = key_n(100);
  memory(1, draft);
  MemoryDraft bare;
  // A record without text still has to give a create operation, with empty text and an empty
  // embedding, and not be passed over.
  bare.with_text = false;
  memory(2, bare);
  journal(1);
  journal(2);

  SyncBatch got = batch();
  ASSERT_EQ(got.ops.size(), 2u);
  const auto& full = std::get<SyncOp::Create>(got.ops[0].value);
  EXPECT_EQ(full.text, "the cat sat");
  EXPECT_EQ(full.tags, draft.tags);
  EXPECT_EQ(full.object_type, "note");
  ASSERT_EQ(full.edges_out.size(), 1u);
  EXPECT_EQ(full.edges_out[0].to, key_n(9).to_string());
  EXPECT_EQ(full.partition, key_n(100).to_string());
  const std::vector<uint8_t> fp16 = vector::fp16_section_from_f32(*draft.embedding);
  // The embedding travels without padding, so the test adds it back for the decoder, which takes
  // groups of four: a remainder of 2 gets two signs, 3 gets one, and 0 gets none because of the
  // outer modulo.
  auto decoded = base::decode_base64(full.embedding + std::string((4 - full.embedding.size() % 4) % 4, '='));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::string(fp16.begin(), fp16.end()));
  EXPECT_EQ(full.embedding.find('='), std::string::npos);
  EXPECT_EQ(full.model_id, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(full.dim, engine::testing::kWidth);
  EXPECT_FALSE(full.author);

  const auto& empty = std::get<SyncOp::Create>(got.ops[1].value);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.embedding, "");
  EXPECT_FALSE(empty.partition);
  EXPECT_EQ(records::write_sync_op(got.ops[1]).find("memory_glued"), std::string::npos);
}

// A pending batch stops sending a stub after 30 days; a base still carries
// it, so a computer that skips to the base keeps no forgotten memory.
TEST_F(OutgoingOps, TombstonesTravelUntilTheyAreThirtyDaysOldExceptInABase) {
  // The clock has to be far from zero here: the fixture's usual 1'000'000 is less than one day, so
  // subtracting days from it would wrap around.
  const uint64_t now = 1'800'000'000'000;
  clock_.set(now);
  memory(1, plain_memory(1));
  memory(2, plain_memory(2));
  // Committing to the same key replaces the live memory, so both keys are stubs by the time they
  // are journaled.
  commit(store::record_type::kMemory, key_n(1), engine::testing::tombstone_body(now - kDay));
  commit(store::record_type::kMemory, key_n(2), engine::testing::tombstone_body(now - 31 * kDay));
  journal(1);
  journal(2);

  SyncBatch got = batch();
  // Both lines were journaled just now, so what counts is the age of deleted_at: one day travels,
  // 31 days does not.
  ASSERT_EQ(got.ops.size(), 1u);
  const auto& tombstone = std::get<SyncOp::Tombstone>(got.ops[0].value);
  EXPECT_EQ(tombstone.key, key_n(1).to_string());
  EXPECT_EQ(tombstone.deleted_at, now - kDay);

  auto all = all_sync_ops(*store_, std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(keys_of(all->first), (std::vector<std::string>{key_n(1).to_string(), key_n(2).to_string()}));
  EXPECT_EQ(std::get<SyncOp::Tombstone>(all->first[1].value).deleted_at, now - 31 * kDay);
}

TEST_F(OutgoingOps, EverythingAtOnceListsPartitionsThenMemoriesInKeyOrder) {
  // Partitions and memories are each committed with the higher key first, so the expected order
  // cannot simply be the order of writing.
  partition(200, "work");
  partition(50, "home");
  memory(3, plain_memory(3));
  memory(1, plain_memory(1));
  journal(3);
  journal(JournalKind::Partition, 200);
  // Both lines are acknowledged and leave the journal, so the list below has to come from the
  // records, and its times from what the state recorded for each key.
  ASSERT_TRUE(ack_sync_upload(*store_, std::nullopt, 2).ok());

  auto all = all_sync_ops(*store_, std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(keys_of(all->first), (std::vector<std::string>{key_n(50).to_string(), key_n(200).to_string(),
                                                            key_n(1).to_string(), key_n(3).to_string()}));
  // The second value is the journal number the list is complete up to. It is still 2 although no
  // line is left in the file.
  EXPECT_EQ(all->second, 2u);
  const auto& work = std::get<SyncOp::Partition>(all->first[1].value);
  EXPECT_EQ(work.display_name, "work");
  EXPECT_EQ(work.t, 1'000'001u) << "the recorded time of its journal line";
  EXPECT_EQ(std::get<SyncOp::Partition>(all->first[0].value).t, 0u) << "never journaled";
  EXPECT_EQ(std::get<SyncOp::Create>(all->first[3].value).t, 1'000'000u);
}

TEST(OutgoingOpsSyncOff, NothingPendingAndNoBase) {
  testing::TempDir dir;
  auto store = engine::testing::open_or_die(dir.path());
  ASSERT_TRUE(store);
  auto pending = pending_sync_batch(*store, std::nullopt, 7, 2000);
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->ops.empty());
  // With sync off the caller gets its own `after` back, so its place in the stream does not move.
  EXPECT_EQ(pending->upto, 7u);
  auto all = all_sync_ops(*store, std::nullopt);
  // Asking for everything is an error and not an empty list, which could be taken for a store that
  // holds nothing.
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().to_string(), "config error: sync is not enabled for this store");
}

}  // namespace
}  // namespace tq::sync
