// The list_memories tool: pages through the stored memories without a
// query, newest written first by default, narrowed by the filters recall
// takes (source scope, tags, partitions, branch, object types, creation
// dates). One page is read under one shared lock within the read deadline;
// `count` is the number of matches before the cursor, `next_cursor` is the
// last listed key when more candidates follow, and an empty page says why
// in `note`. A remote call sees only what it may: hidden source kinds and
// partitions outside its relay scope are left out, and so are edges that
// would lead to them.
#pragma once

#include "catalogue/tool_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

mcp::RpcResult<catalogue::ListMemoriesResult> list_memories(catalogue::ListMemoriesParams params, CallContext& call);

}  // namespace tq::handlers
