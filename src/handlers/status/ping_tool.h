// The ping tool: a liveness answer that never waits for the store (the
// daemon's version and uptime, the store and model paths for local
// callers, whether the store opened degraded, the partition the connection
// was bound to at connect time). The degraded status is learned once per
// connection, by the first ping that finds the store free at once.
#pragma once

#include "catalogue/tool_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

mcp::RpcResult<catalogue::PingResult> ping(catalogue::PingParams params, CallContext& call);

}  // namespace tq::handlers
