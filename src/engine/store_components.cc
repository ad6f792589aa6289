// The Store as its components see it: the partition catalogue and the
// connector content reach the store only through these calls.
#include "engine/store.h"

namespace tq::engine {

const store::KeyIndex& StoreComponentsView::key_index() const { return store_.key_index_; }

EngineResult<store::Record> StoreComponentsView::read_record(const store::IndexEntry& entry) const {
  return store_.read_record(entry);
}

// Null when the open built no filter index. Otherwise the pointer aims at the store's own index,
// which each commit changes in place, so an iterator or entry found through it should not be kept
// across a commit.
const FilterIndex* StoreComponentsView::filter_index() const {
  return store_.derived_.filter_index ? &*store_.derived_.filter_index : nullptr;
}

const store::GroupIndex* StoreComponentsView::group_index() const {
  return store_.group_index_enabled_ ? &store_.derived_.group_index : nullptr;
}

// This refers to the store's own field, so a caller that needs the old partition after
// set_current_partition has to copy it first.
const std::optional<ObjectKey>& StoreComponentsView::current_partition() const { return store_.current_partition_; }
const std::filesystem::path& StoreComponentsView::dir() const { return store_.dir_; }
const store::DictionarySet& StoreComponentsView::dictionaries() const { return store_.dictionaries_; }
store::FileSystem& StoreComponentsView::file_system() const { return store_.file_system(); }
const SharedEmbedder& StoreComponentsView::embedder() const { return store_.embedder_; }

ObjectKey StoreComponentsView::next_key() { return store_.next_key(); }

EngineStatus StoreComponentsView::ensure_partition_writable(const ObjectKey& partition) const {
  return store_.ensure_partition_writable(partition);
}

EngineStatus StoreComponentsView::check_embedding(std::span<const float> embedding) const {
  return store_.check_embedding(embedding);
}

// The tombstone only joins the caller's group here, and the group still has to go through commit.
EngineStatus StoreComponentsView::add_tombstone(store::GroupBuilder& group, uint8_t record_type,
                                                const ObjectKey& key) const {
  return store_.add_forget_to_group(group, record_type, key, /*allow_unreadable=*/true);
}

EngineResult<store::CommitOutcome> StoreComponentsView::commit(store::GroupBuilder group) {
  return store_.commit(std::move(group));
}

// With kLocations, index_memory leaves the vector and full-text indexes alone but still renews the
// key index and the derived indexes. It therefore suits records whose text and embedding stay the
// same; changed text would remain findable by its old words only.
EngineResult<store::CommitOutcome> StoreComponentsView::commit_moves(store::GroupBuilder group) {
  return store_.commit(std::move(group), Store::Reindex::kLocations);
}

void StoreComponentsView::journal_op(JournalKind kind, const ObjectKey& id) { store_.journal_op(kind, id); }

void StoreComponentsView::set_current_partition(const ObjectKey& id) { store_.current_partition_ = id; }

}  // namespace tq::engine
