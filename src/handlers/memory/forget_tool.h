// The forget tool: tombstones a memory by its key in the revert, chain or
// object mode (always with every piece of its memory group; a connector
// piece forgets its whole source), within the per-minute limit of
// destructive calls, and records what it removed in the daemon's undo list
// so it can be restored for 15 minutes. Room in the undo list is checked
// and the entries are recorded while the list is held, together with the
// forget itself, so an "ok" answer is always undoable; when the entries
// cannot be saved the answer is "degraded" and says so.
#pragma once

#include <string>
#include <vector>

#include "catalogue/tool_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"
#include "mcp/undo_port.h"

namespace tq::handlers {

mcp::RpcResult<catalogue::ForgetResult> forget(catalogue::ForgetParams params, CallContext& call);

// Records `entries` in the held undo list at the current time; the note a
// result carries when they could not be recorded (none when they were).
std::optional<std::string> record_undo_entries(CallContext& call, mcp::UndoList* held,
                                               const std::vector<mcp::RecentForgetEntry>& entries);

}  // namespace tq::handlers
