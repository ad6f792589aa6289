// The six partition tools: list the partitions (with the one "current"
// means for this connection), create, rename, archive and restore one, and
// bind the connection to one (partition_use). A remote call reaches only
// the partitions its relay scope names, never sees a partition that holds
// nothing but memories of hidden source kinds, and may not take the names
// reserved for importers' partitions. An archive is recorded in the undo
// list together with the archive itself, so an "ok" answer is undoable.
#pragma once

#include "catalogue/tool_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

mcp::RpcResult<catalogue::PartitionListResult> partition_list(catalogue::PartitionListParams params,
                                                              CallContext& call);
mcp::RpcResult<catalogue::PartitionResult> partition_create(catalogue::PartitionCreateParams params,
                                                            CallContext& call);
mcp::RpcResult<catalogue::PartitionResult> partition_rename(catalogue::PartitionRenameParams params,
                                                            CallContext& call);
mcp::RpcResult<catalogue::PartitionResult> partition_archive(catalogue::PartitionArchiveParams params,
                                                             CallContext& call);
mcp::RpcResult<catalogue::PartitionResult> partition_restore(catalogue::PartitionRestoreParams params,
                                                             CallContext& call);
mcp::RpcResult<catalogue::PartitionUseResult> partition_use(catalogue::PartitionUseParams params, CallContext& call);

}  // namespace tq::handlers
