// The expand tool: one memory read whole by its key, with its tags,
// provenance and author, on request its edges and the chain of versions it
// replaced, the children of a synced source record, and for a split memory
// every piece joined (or the one piece asked for), the text capped at
// 64 KiB. Unlike recall it reaches pending, superseded and forgotten
// memories, except that a remote caller gets a forgotten memory, one of a
// hidden source kind, or anything that is not a memory, exactly as a
// missing key. Reads the store under one shared lock within the read
// deadline; writes only the store's access record.
#pragma once

#include "catalogue/tool_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

inline constexpr size_t kExpandTextLimitBytes = 65536;

mcp::RpcResult<catalogue::ExpandResult> expand(catalogue::ExpandParams params, CallContext& call);

}  // namespace tq::handlers
