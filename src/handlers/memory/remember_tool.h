// The remember tool, the daemon's main write path: one text with its tags,
// speaker, object type, relations, supersedes target, inferred flag and
// target partition: checked, embedded with no store lock held (split into
// pieces when long), then one read section within the read deadline that
// chooses the partition and compares the text with the memories already in
// the partition the save will use (at most three similar ones, and a
// near-duplicate to forget), then one write section that saves it as one
// write group. No search and no model call runs under the exclusive lock.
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
