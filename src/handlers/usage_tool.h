// The usage tool: a summary of this computer's tool-call log over the last
// 1 to 90 days, with the most recent sessions broken down by tool. The log
// covers every client of this computer, so remote callers are refused.
// When this connection is not recording (logging off, or the log could not
// be opened) the summary is read from the file as it stands and the answer
// is "degraded".
#pragma once

#include "catalogue/tool_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

mcp::RpcResult<catalogue::UsageToolResult> usage(catalogue::UsageParams params, CallContext& call);

// now − days × 86,400,000, or 0 when that would lie before 1970.
uint64_t usage_window_start(uint64_t now_unix_ms, uint64_t days);

}  // namespace tq::handlers
