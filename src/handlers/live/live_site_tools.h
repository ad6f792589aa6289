// The hosted-site tools that work on whole sites and their versions:
// listing the sites (with the domains bought through the service),
// deleting one after its address name is typed twice, making a new preview
// link, publishing a version, and rolling back or only listing the stored
// versions. Each makes one or two requests to the service through
// live_frame.h and answers a LiveCallResult; none touches the store.
#pragma once

#include "catalogue/live_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

mcp::RpcResult<catalogue::LiveCallResult> live_sites(catalogue::LiveSitesParams params, CallContext& call);
mcp::RpcResult<catalogue::LiveCallResult> live_site_delete(catalogue::LiveSiteDeleteParams params, CallContext& call);
mcp::RpcResult<catalogue::LiveCallResult> live_site_preview(catalogue::LiveSitePreviewParams params,
                                                            CallContext& call);
mcp::RpcResult<catalogue::LiveCallResult> live_site_publish(catalogue::LiveSitePublishParams params,
                                                            CallContext& call);
mcp::RpcResult<catalogue::LiveCallResult> live_site_rollback(catalogue::LiveSiteRollbackParams params,
                                                             CallContext& call);

// The stored versions a rollback list shows, from the project answer's
// "versions": {"version", "created_at", "files", "live"} per entry whose
// status is listed.
mcp::Json live_site_versions(const mcp::Json& project_answer, std::optional<uint64_t> live_version);

}  // namespace tq::handlers
