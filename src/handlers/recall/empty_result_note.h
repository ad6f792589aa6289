// Why a recall or a listing came back empty, in one plain sentence for the
// calling model: an empty store, every hit under the caller's
// min_relevance, memories that exist but are hidden by default (pending
// saves, superseded versions), matches only in archived partitions, or
// which single filter of the call excluded them. It counts only what the
// call itself may see (a remote call's hidden source kinds and the
// partitions outside its relay scope stay uncounted) and never names a
// memory. Runs under the caller's hold of the store; reads the key and
// filter indexes and the connector registry; changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/recall_filter.h"
#include "engine/store.h"
#include "handlers/call_context.h"

namespace tq::handlers {

// How many hits the search had before the caller's min_relevance cut.
struct BelowThreshold {
  uint64_t hits = 0;
  float min_relevance = 0.0f;
};

// `partition_scope`: the caller's text, quoted in the sentence as given.
// `hide_partitions`: the call leaves out archived partitions (and those
// outside its relay scope). Never fails: what cannot be counted falls back
// to a vaguer sentence.
std::string explain_no_results(const CallContext& call, const engine::Store& store,
                               const engine::RecallFilter& filter, std::string_view partition_scope,
                               const std::optional<BelowThreshold>& below, bool hide_partitions);

}  // namespace tq::handlers
