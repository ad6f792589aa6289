// The diagnostics tool: the daemon's whole health report in one record
// (which store folder and embedding model, how many memories are live and
// why fewer may be listable, storage, compaction, damage found at open, each
// connected folder's sync state, model workers, reranker, reasoning, relay,
// and a status with the reasons it is not "ok"). The store is read under the
// shared lock within the read deadline, so a remote caller can never hold
// the store; connected folders are counted afterwards within one 3-second
// budget; and every local path is withheld from a remote caller's report.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/tool_records.h"
#include "handlers/call_context.h"
#include "mcp/rpc.h"

namespace tq::handlers {

inline constexpr std::chrono::seconds kFolderCountBudget{3};

mcp::RpcResult<catalogue::DiagnosticsResult> diagnostics(catalogue::DiagnosticsParams params, CallContext& call);

// Everything read with the store held (the report before folder counts and
// path withholding).
EngineResult<catalogue::DiagnosticsResult> build_diagnostics(CallContext& call, const engine::Store& store);

// The relay client's state from relay_status.json in the folder; a check-in
// older than 3 minutes is reported as "not_running".
std::optional<catalogue::RelayDiagnosis> relay_diagnosis(const std::filesystem::path& folder, uint64_t now_unix_ms);

}  // namespace tq::handlers
