// The hosted-site tools that report what happened on the person's sites:
// the messages visitors sent through the sites' forms (newest first, at
// most 50 a call, optionally marked as read once shown) and one site's
// visitor statistics over 1 to 90 days. Through live_frame.h.
#pragma once

#include "catalogue/live_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

mcp::RpcResult<catalogue::LiveCallResult> live_inbox(catalogue::LiveInboxParams params, CallContext& call);
mcp::RpcResult<catalogue::LiveCallResult> live_site_stats(catalogue::LiveSiteStatsParams params, CallContext& call);

}  // namespace tq::handlers
