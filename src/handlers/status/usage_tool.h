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
#include "usage/usage_summary.h"

namespace tq::handlers {

mcp::RpcResult<catalogue::UsageToolResult> usage(catalogue::UsageParams params, CallContext& call);

// The tool's window is the report program's window (usage_summary.h).
using usage::usage_window_start;

}  // namespace tq::handlers
