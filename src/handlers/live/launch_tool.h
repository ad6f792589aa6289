// The launch tool: puts a small web site online on TavelQuorn Live from a
// folder on this computer (with index.html at its top level) or from files
// sent in the call, then remembers it as a project memory tagged
// "tavelquorn-live" in the store's current partition. The files are
// gathered and sent with no lock held; the project memory is embedded
// before the store is taken, and the store is held exclusively only for
// its save. A site that went online is reported even when its memory could
// not be saved.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/object_key.h"
#include "catalogue/live_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

mcp::RpcResult<catalogue::LaunchResult> launch(catalogue::LaunchParams params, CallContext& call);

// Saves the project memory (text and tags) in the store's current
// partition: embedded first, then saved under the exclusive lock held as
// "launch"; its key, or none when it could not be saved.
std::optional<ObjectKey> save_project_record(CallContext& call, const std::string& text,
                                             const std::vector<std::string>& tags);

}  // namespace tq::handlers
