/*
 * Gives the reasoning pass locked reads of the store, query embedding and a date for each object.
 * A ReadHold keeps the read guard as a member, so its loads, access notes and recalls run under
 * one lock that ends with the hold. Embedding takes a brief lock of its own, and dating needs
 * none.
 */
#include "runtime_bridge/store_reasoning_view.h"

#include <cmath>

#include "base/time.h"
#include "engine/recall_dates.h"

namespace tq::runtime_bridge {
namespace {

using engine::RecallFilter;
using engine::StoreReadGuard;

class ReadHold final : public reasoning::ReasoningStoreHold {
 public:
  ReadHold(StoreReadGuard guard, uint64_t k, const RecallFilter& filter)
      : guard_(std::move(guard)), k_(k), filter_(filter) {}

  EngineResult<std::optional<ranking::MemoryObject>> load_object(const ObjectKey& key) override {
    return guard_->load_object(key);
  }
  void note_access(const std::vector<ObjectKey>& keys) override { guard_->note_access(keys); }
  EngineResult<std::vector<ranking::RecallCandidate>> recall_plain(const std::string& query,
                                                                  const std::vector<float>& embedding) override {
    TQ_ASSIGN_OR_RETURN(engine::RecallOutput output,
                        guard_->recall(query, embedding, k_, filter_, engine::RecallOptions{}));
    // The explicit move is needed because a member of a local is not moved implicitly on return.
    return std::move(output.candidates);
  }

 private:
  StoreReadGuard guard_;
  uint64_t k_;
  RecallFilter filter_;  // a copy: a hold may outlive the view that made it
};

}  // namespace

std::unique_ptr<reasoning::ReasoningStoreHold> StoreReasoningView::hold() {
  return std::make_unique<ReadHold>(shared_.blocking_lock(), k_, filter_);
}

std::optional<std::vector<float>> StoreReasoningView::embed_query(const std::string& text) {
  // Declared outside the inner scope so that the handle outlives the guard: the lock is released
  // before the query is embedded.
  engine::SharedEmbedder embedder;
  {
    StoreReadGuard guard = shared_.blocking_lock();
    embedder = guard->embedder_handle();
  }
  if (!embedder) return std::nullopt;
  auto embedded = embedder->embed_query(text);
  // A failed call, an empty vector and a wrong width all become nullopt, so the caller cannot tell
  // them apart.
  if (!embedded.ok() || embedded->empty() || embedded->size() != embedder->width()) return std::nullopt;
  for (float v : *embedded)
    if (!std::isfinite(v)) return std::nullopt;
  return std::move(embedded).value();
}

reasoning::ObjectDate StoreReasoningView::source_date_of(const std::vector<std::string>& tags,
                                                         const std::string& text, uint64_t created_unix_ms) {
  // The first match wins: a tag's date, then one bracketed in the text, then the indexing time.
  // The label records which was used.
  if (auto ms = engine::source_date_from_tags(tags)) return {base::format_rfc3339_ms(*ms), "source"};
  if (auto day = engine::parse_bracketed_date(text)) return {base::format_rfc3339_day(*day), "stamp"};
  return {base::format_rfc3339_ms(created_unix_ms), "indexed"};
}

}  // namespace tq::runtime_bridge
