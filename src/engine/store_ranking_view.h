// The store as the ranking pass sees it: ranking::RankingStore over a held
// Store, adding its load time to one recall's timings. It owns nothing and
// lives for one recall under the caller's hold of the store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/recall_filter.h"
#include "engine/store.h"
#include "ranking/ranking_store.h"

namespace tq::engine {

// The memory-group view of a live split memory: its pieces in piece order
// and their text parts with glue flags; none when the key is no live memory
// or not a piece of a split memory.
EngineResult<std::optional<ranking::MemoryGroupView>> object_detail(const Store& store, const ObjectKey& key);

class StoreRankingView final : public ranking::RankingStore {
 public:
  StoreRankingView(const Store& store, RecallTimings& timings) : store_(store), timings_(timings) {}

  const ranking::RankingSettings& ranking_settings() const override;
  bool is_user_role_key(const ObjectKey& key) const override;
  bool is_injection_key(const ObjectKey& key) const override;
  std::optional<ObjectKey> memory_key_before(const ObjectKey& key) const override;
  std::optional<ObjectKey> memory_key_after(const ObjectKey& key) const override;
  EngineResult<std::optional<ranking::MemoryGroupView>> object_detail(const ObjectKey& key) const override;
  std::optional<ObjectKey> partition_of_key(const ObjectKey& key) const override;
  EngineResult<std::optional<ranking::MemoryObject>> load_object(const ObjectKey& key) const override;
  void add_load_us(uint64_t micros) override;
  void count_rerank_stalled_skip() override;
  void count_rerank_error() override;
  void add_rerank_us(uint64_t micros) override;

 private:
  const Store& store_;
  RecallTimings& timings_;
};

}  // namespace tq::engine
