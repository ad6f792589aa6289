// The hosted-site tools about domain names: connecting a domain the person
// owns to a site (or reporting and disconnecting it), and searching which
// domains are free, with a link to the account web site where the person
// buys one; the daemon never buys anything. One request each, through
// live_frame.h.
#pragma once

#include "catalogue/live_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

mcp::RpcResult<catalogue::LiveCallResult> live_domain(catalogue::LiveDomainParams params, CallContext& call);
mcp::RpcResult<catalogue::LiveCallResult> live_domain_search(catalogue::LiveDomainSearchParams params,
                                                             CallContext& call);

// "$12.99" from 1299 cents.
std::string dollars_text(uint64_t cents);

}  // namespace tq::handlers
