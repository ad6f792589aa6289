// The way tests and benchmarks reach a Store's internals: the one write path
// (to commit hand-built groups), its index steps, and the mutable indexes
// and write log. Only tests and benchmarks include this header; the engine's
// own operations are Store members, and everything above the engine gets
// the Store's public surface alone.
#pragma once

#include <utility>

#include "engine/store.h"

namespace tq::engine {

class StoreTestPeer {
 public:
  explicit StoreTestPeer(Store& store) : store_(store) {}

  // Store::commit, re-indexing everything written.
  EngineResult<store::CommitOutcome> commit(store::GroupBuilder group) { return store_.commit(std::move(group)); }
  // Store::commit in its locations-only form.
  EngineResult<store::CommitOutcome> commit_locations(store::GroupBuilder group) {
    return store_.commit(std::move(group), Store::Reindex::kLocations);
  }
  // A group of one member, with its LSN and location.
  EngineResult<std::pair<uint64_t, store::MemberLocation>> commit_single(uint8_t record_type, const ObjectKey& key,
                                                                         store::RecordBody body) {
    store::GroupBuilder group;
    group.add(record_type, key, std::move(body));
    TQ_ASSIGN_OR_RETURN(store::CommitOutcome outcome, store_.commit(std::move(group)));
    return std::make_pair(outcome.lsn, outcome.locations.front());
  }

  void index_insert(uint64_t lsn, const store::MemberLocation& location) { store_.index_insert(lsn, location); }
  void index_object(const ObjectKey& key, const IndexedFields& fields) { store_.index_object(key, fields); }
  void unindex_key(const ObjectKey& key) { store_.unindex_key(key); }
  // The count of bytes since the last checkpoint restarted, as after one.
  void checkpoint_written() { store_.checkpoint_written(); }

  store::Writer& writer() { return store_.writer_; }
  store::KeyIndex& key_index() { return store_.key_index_; }
  vector::Sidecar& sidecar() { return store_.sidecar_; }
  fts::FtsIndex& fts() { return store_.fts_; }
  DerivedIndexes& derived() { return store_.derived_; }
  KeyGenerator& key_generator() { return store_.keys_; }

 private:
  Store& store_;
};

}  // namespace tq::engine
