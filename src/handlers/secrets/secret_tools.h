// The two secret tools: secret_list (the names of the keys saved on this
// computer and of those asked for and not saved yet) and secret_request
// (asks the person, through the Keys window, to save a key by name). No
// value of a key is ever read, returned or written; both serve this
// computer only and refuse every remote call. The account folder comes
// from the daemon (HandlerServices::account_dir).
#pragma once

#include "catalogue/tool_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

mcp::RpcResult<catalogue::SecretListResult> secret_list(catalogue::SecretListParams params, CallContext& call);
mcp::RpcResult<catalogue::SecretRequestResult> secret_request(catalogue::SecretRequestParams params,
                                                              CallContext& call);

}  // namespace tq::handlers
