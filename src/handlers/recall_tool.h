// The recall tool: an AI client's question in words answered with the
// stored memories nearest to it, best first, optionally with a cited answer
// from the local reasoning model. The body checks the arguments, embeds the
// query with no store lock held, resolves which partitions the call may
// search, and drives the store sections (recall_pipeline.h) under the
// shared store lock within the connection's read deadline, taking the lock
// up to seven times and never holding it across the embedding, the
// reranker's scoring or the reasoning pass. It then applies the relevance
// floor and one hit per synced file, hides from a remote call every edge to
// a memory it may not see, explains an empty result, and adds the reasoning
// answer when asked.
#pragma once

#include <cstdint>

#include "catalogue/recall_params.h"
#include "catalogue/recall_results.h"
#include "engine/recall_types.h"
#include "handlers/call_context.h"
#include "handlers/recall_reasoning.h"
#include "mcp/rpc.h"

namespace tq::handlers {

mcp::RpcResult<catalogue::RecallResult> recall(catalogue::RecallParams params, CallContext& call);

// Where one call spent its time, in microseconds.
struct RecallStages {
  uint64_t embed_us = 0;
  uint64_t lock_wait_us = 0;  // the search steps' waits for the store
  uint64_t collect_us = 0;    // the collect pass (0 when it did not run)
  uint64_t scoring_us = 0;    // the reranker outside the lock (0 when it did not run)
  uint64_t pipeline_us = 0;   // the pipeline section, lock held
  uint64_t store_recall_us = 0;
  engine::RecallTimings search;  // the legs and fusion inside the pipeline's search
  uint64_t total_us = 0;
};

// The same body, reporting its stages and taking the reasoning budget;
// `recall` is this with no report and the standard budget.
mcp::RpcResult<catalogue::RecallResult> recall_with_stages(catalogue::RecallParams params, CallContext& call,
                                                           RecallStages* stages, const ReasoningBudget& budget);

}  // namespace tq::handlers
