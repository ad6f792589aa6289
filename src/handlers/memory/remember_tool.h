// The remember tool, the daemon's main write path: one text with its tags,
// speaker, object type, relations, supersedes target, inferred flag and
// target partition, checked, embedded with no store lock held (split into
// pieces when long), saved as one write group under the exclusive lock, then
// compared with the memories already in its partition (at most three
// similar ones, and a near-duplicate to forget) within the read deadline.
// A connection bound to a partition saves there without touching the
// store's own current partition.
#pragma once

#include "catalogue/tool_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

inline constexpr size_t kRememberTextLimitBytes = 65536;

mcp::RpcResult<catalogue::RememberResult> remember(catalogue::RememberParams params, CallContext& call);

}  // namespace tq::handlers
