// The store as the reasoning pass sees it: reasoning::ReasoningStore over the
// SharedStore, recalling with the k and filter of the recall that started the
// pass. It owns nothing: each hold it hands out takes the store with the
// blocking read lock and lets go when dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/recall_filter.h"
#include "engine/shared_store.h"
#include "reasoning/reasoning_store.h"

namespace tq::runtime_bridge {

class StoreReasoningView final : public reasoning::ReasoningStore {
 public:
  StoreReasoningView(engine::SharedStore& shared, uint64_t k, engine::RecallFilter filter)
      : shared_(shared), k_(k), filter_(std::move(filter)) {}

  std::unique_ptr<reasoning::ReasoningStoreHold> hold() override;
  std::optional<std::vector<float>> embed_query(const std::string& text) override;
  reasoning::ObjectDate source_date_of(const std::vector<std::string>& tags, const std::string& text,
                                       uint64_t created_unix_ms) override;

 private:
  engine::SharedStore& shared_;
  uint64_t k_;
  engine::RecallFilter filter_;
};

}  // namespace tq::runtime_bridge
