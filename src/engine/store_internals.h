// StoreInternals: how the engine's own helpers that are not Store members
// (the ranking pass's view, the edge-staleness check, the open's timing) reach the parts of a Store that its public surface
// keeps to itself. Only .cc files of src/engine include this header;
// everything above the engine gets the Store's public surface alone, and
// tests go through StoreTestPeer.
#pragma once

#include <cstdint>

#include "engine/store.h"

namespace tq::engine {

struct StoreInternals {
  static const DerivedIndexes& derived(const Store& store) { return store.derived_; }
  static const store::KeyIndex& key_index(const Store& store) { return store.key_index_; }
  static const RecallSettings& recall_settings(const Store& store) { return store.recall_; }
  static EngineResult<std::vector<ObjectKey>> group_pieces_by_id(const Store& store, const ObjectKey& group_id) {
    return store.group_pieces_by_id(group_id);
  }
  static void set_open_ms(Store& store, uint64_t ms) { store.open_ms_ = ms; }
};

}  // namespace tq::engine
