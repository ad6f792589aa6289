// The recall tool: an AI client's question in words answered with the
// stored memories nearest to it, best first, optionally with a cited answer
// from the local reasoning model. One shape: the argument checks; the
// embedder taken under a brief shared hold and the query embedded with none;
// one read section within the connection's read deadline (which partitions,
// the filter, the store's first stage with the reranker's request); the
// reranker's scoring with the store let go; one closing section that waits
// for the store as long as a writer keeps it, so a finished search never
// ends as store_busy (the search made again on the store as it is now, the
// reranker's answer taken where its request still stands, so a memory
// forgotten or a partition archived meanwhile never reaches the hits; the
// reranker counters and latency sample; the relevance floor, one hit per
// synced file and the edge ends a remote call may not see; the access
// record or the empty result's note); then the reasoning answer when asked,
// which takes the store itself. A relayed call, or one with scoring outside
// the lock switched off, scores in place and keeps its one hold to the end.
#pragma once

#include <cstdint>

#include "catalogue/recall_params.h"
#include "catalogue/recall_results.h"
#include "engine/recall_types.h"
#include "handlers/call_context.h"
#include "handlers/recall/recall_reasoning.h"
#include "mcp/rpc.h"

namespace tq::handlers {

mcp::RpcResult<catalogue::RecallResult> recall(catalogue::RecallParams params, CallContext& call);

// Where one call spent its time, in microseconds.
struct RecallStages {
  uint64_t embed_us = 0;
  uint64_t lock_wait_us = 0;  // the search steps' waits for the store
  uint64_t collect_us = 0;    // the read section that handed out the reranker's request (0: scored in place or not at all)
  uint64_t scoring_us = 0;    // the reranker outside the lock (0 when it did not run)
  uint64_t pipeline_us = 0;   // the closing section (the search again after scoring outside the lock), lock held
  uint64_t store_recall_us = 0;
  engine::RecallTimings search;  // the legs and fusion inside the store's search
  uint64_t total_us = 0;
};

// The same body, reporting its stages and taking the reasoning budget;
// `recall` is this with no report and the standard budget.
mcp::RpcResult<catalogue::RecallResult> recall_with_stages(catalogue::RecallParams params, CallContext& call,
                                                           RecallStages* stages, const ReasoningBudget& budget);

}  // namespace tq::handlers
