// The way the store's sync side (turning sync on, applying operations other
// computers wrote) reaches the Store's write internals: installing a sync
// state in a running store, the flag that keeps applied operations out of
// the journal, the one write path and the partition and edge steps the
// engine's own operations use. Nothing here adds a rule of its own; every
// call is the Store member it names, so applied operations are committed,
// indexed and checked exactly as local ones are. Only src/sync (and its
// tests) include this header.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash_room.h"
#include "engine/store.h"

namespace tq::engine {

class SyncStoreAccess {
 public:
  explicit SyncStoreAccess(Store& store) : store_(store) {}

  // Turns sync on: the state goes into the store's sync slot under the sync
  // lock. The caller holds the store exclusively and sync is off.
  void install_sync_state(std::unique_ptr<SyncState> state) {
    std::lock_guard guard(store_.sync_mutex_);
    store_.sync_ = std::move(state);
  }

  bool applying() const { return store_.applying_synced_; }
  void set_applying(bool applying) { store_.applying_synced_ = applying; }

  // Store::commit re-indexing everything written (a new memory, a tombstone).
  EngineResult<store::CommitOutcome> commit(store::GroupBuilder group) { return store_.commit(std::move(group)); }
  // Store::commit for records that keep their text and vector.
  EngineResult<store::CommitOutcome> commit_locations(store::GroupBuilder group) {
    return store_.commit(std::move(group), Store::Reindex::kLocations);
  }
  // Room in the vector, key and filter indexes for `more` new memories,
  // before a pulled page's creates are applied one by one.
  void make_room_for_memories(size_t more) {
    store_.sidecar_.reserve(more, store_.embedder_handle()->width());
    store_.key_index_.make_room(more);
    if (store_.derived_.filter_index) base::make_room(*store_.derived_.filter_index, more);
  }
  void journal_op(JournalKind kind, const ObjectKey& id) { store_.journal_op(kind, id); }
  EngineStatus ensure_partition_writable(const ObjectKey& partition) const {
    return store_.ensure_partition_writable(partition);
  }
  EngineStatus check_embedding(std::span<const float> embedding) const { return store_.check_embedding(embedding); }

  EngineStatus write_partition_meta(const ObjectKey& id, const PartitionMetaOnDisk& meta) {
    return store_.partitions().write_meta(id, meta);
  }
  EngineResult<std::string> unique_partition_name(std::string_view wanted) const {
    return store_.partitions().unique_name(wanted);
  }
  EngineResult<std::optional<ObjectKey>> move_memory_to_partition(const ObjectKey& key, const ObjectKey& target) {
    return store_.partitions().move_memory(key, target);
  }
  // The key index itself: applying and seeding walk it and compare entries
  // the way the engine's own operations do.
  static const store::KeyIndex& key_index(const Store& store) { return store.key_index(); }
  EngineStatus rewrite_edges(store::GroupBuilder& group, const ObjectKey& target, const std::vector<Edge>& edges) const {
    return store_.rewrite_edges(group, target, edges);
  }
  EngineResult<std::optional<GroupPieceKeys>> group_piece_keys(const ObjectKey& key) const {
    return store_.group_piece_keys(key);
  }

 private:
  Store& store_;
};

}  // namespace tq::engine
