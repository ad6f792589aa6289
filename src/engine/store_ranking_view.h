// The store as the ranking pass and the reasoning pass see it: adapters that
// implement ranking::RankingStore over a held Store, and
// reasoning::ReasoningStore over the SharedStore. They own nothing: the
// ranking view lives for one recall under the caller's hold of the store;
// the reasoning adapter takes the store with the blocking read lock for each
// hold it hands out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/recall_filter.h"
#include "engine/shared_store.h"
#include "engine/store.h"
#include "ranking/ranking_store.h"
#include "reasoning/reasoning_store.h"

namespace tq::engine {

// The memory-group view of a live split memory: its pieces in piece order
// and their text parts with glue flags; none when the key is no live memory
// or not a piece of a split memory.
EngineResult<std::optional<ranking::MemoryGroupView>> object_detail(const Store& store, const ObjectKey& key);

class StoreRankingView final : public ranking::RankingStore {
 public:
  explicit StoreRankingView(const Store& store) : store_(store) {}

  const ranking::RankingSettings& ranking_settings() const override;
  bool is_user_role_key(const ObjectKey& key) const override;
  bool is_injection_key(const ObjectKey& key) const override;
  std::optional<ObjectKey> memory_key_before(const ObjectKey& key) const override;
  std::optional<ObjectKey> memory_key_after(const ObjectKey& key) const override;
  EngineResult<std::optional<ranking::MemoryGroupView>> object_detail(const ObjectKey& key) const override;
  std::optional<ObjectKey> partition_of_key(const ObjectKey& key) const override;
  EngineResult<std::optional<ranking::MemoryObject>> load_object(const ObjectKey& key) const override;
  void add_load_us(uint64_t micros) override;
  bool rerank_exchange_recording() const override;
  ranking::RerankExchangeAnswer rerank_exchange_lookup(const std::string& query,
                                                       const std::vector<std::string>& passages) override;
  void count_rerank_stalled_skip() override;
  void count_rerank_error() override;

 private:
  const Store& store_;
};

// The reasoning pass's store: recalls with the k and filter of the recall
// that started the pass.
class StoreReasoningView final : public reasoning::ReasoningStore {
 public:
  StoreReasoningView(SharedStore& shared, uint64_t k, RecallFilter filter)
      : shared_(shared), k_(k), filter_(std::move(filter)) {}

  std::unique_ptr<reasoning::ReasoningStoreHold> hold() override;
  std::optional<std::vector<float>> embed_query(const std::string& text) override;
  reasoning::ObjectDate source_date_of(const std::vector<std::string>& tags, const std::string& text,
                                       uint64_t created_unix_ms) override;

 private:
  SharedStore& shared_;
  uint64_t k_;
  RecallFilter filter_;
};

}  // namespace tq::engine
