// tavelquorn/forget_connector, forgotten_sources_list and
// resume_synced_source: connector content forgotten and brought back.
#include <system_error>

#include "admin/admin_verbs.h"
#include "catalogue/admin_records.h"
#include "catalogue/debug_text.h"
#include "catalogue/record_json.h"
#include "handlers/arg_checks.h"
#include "ingest/link_graph.h"
#include "mcp/limits.h"

namespace tq::admin {
namespace {

// forgotten_sources_list stops adding entries once it holds this many, so the reply stays bounded
// however many sources have been forgotten.
constexpr size_t kForgottenSourcesShown = 500;

// Renders an error as its kind name followed by the message as a JSON string. The quoting escapes
// line breaks and quotes, so a message holding both still takes up one line of diagnostics.
std::string engine_debug(const EngineError& e) {
  return std::string(engine_error_kind_name(e.kind())) + "(" + Json(e.to_string()).dump() + ")";
}

// The registry entry goes first, without the store held: once the entry is
// gone the watcher no longer reads the connector, so a tombstone step that
// fails afterwards leaves content that a second forget removes, never
// content the watcher brings back. A registry that cannot be read or saved
// stops the forget before anything is tombstoned.
EngineResult<catalogue::ForgetConnectorOutcome> forget_connector_everywhere(AdminCall& call,
                                                                            const std::string& connector_id) {
  catalogue::ForgetConnectorOutcome outcome;
  // Without a connector registry there is no entry to drop, so was_registered keeps its default
  // and the content is still tombstoned.
  if (call.services.connectors) {
    TQ_ASSIGN_OR_RETURN(outcome.was_registered, call.services.connectors->drop_connector(connector_id));
  }
  // Declared outside the locked block because the link graph's path is built from it after the
  // store has been released.
  std::filesystem::path store_dir;
  {
    engine::HeldStoreGuard guard = call.lock_store(engine::HolderKind::admin());
    store_dir = guard->dir();
    TQ_ASSIGN_OR_RETURN(outcome.records_tombstoned, guard->sources().forget_connector(connector_id));
  }
  // The link graph file is removed last, outside the lock, and only as a best effort. A connector
  // without such a file is normal, and any other failure leaves the outcome as it is, since the
  // tombstones are already written.
  std::error_code ignored;
  std::filesystem::remove(ingest::link_graph_file(store_dir, connector_id), ignored);
  return outcome;
}

}  // namespace

// Checks the permit, the arguments and the store in that order, so a refused call changes nothing.
// The permit is a local and is held until the reply is built.
RpcResult<Json> forget_connector(AdminCall& call, const Params& params) {
  TQ_ASSIGN_OR_RETURN(mcp::CallPermit permit, mcp::try_acquire_call_permit(call.server));
  if (!params) return make_err(invalid_params("forget_connector requires a connector_id"));
  TQ_ASSIGN_OR_RETURN(auto p, read_params<catalogue::ForgetConnectorAdminParams>("forget_connector", *params));
  TQ_ASSIGN_OR_RETURN(std::string connector_id, handlers::require_non_blank("connector_id", p.connector_id));
  TQ_TRY(call.require_store());
  call.diag("admin forget_connector: " + connector_id);

  // The outcome is kept rather than returned early on failure, because the generation bump below
  // has to run in both cases.
  auto outcome = forget_connector_everywhere(call, connector_id);
  // Bumped after a failed forget too: the registry entry may already be gone when the tombstone
  // step fails, so an error doesn't mean that nothing changed.
  if (call.services.generations) call.services.generations->bump(connector_id);

  if (!outcome.ok()) {
    call.diag("admin forget_connector -> error: " + engine_debug(outcome.error()));
    return make_err(store_error(outcome.error()));
  }
  call.diag("admin forget_connector -> ok: " + catalogue::debug_text(*outcome));
  return catalogue::to_json(catalogue::ForgetConnectorAdminResult{outcome->was_registered, outcome->records_tombstoned});
}

RpcResult<Json> forgotten_sources_list(AdminCall& call, const Params&) {
  TQ_TRY(call.require_store());
  // The lambda limits the guard to the read itself, and the JSON is built after the lock is gone.
  auto listed = [&] {
    engine::HeldStoreGuard guard = call.lock_store(engine::HolderKind::named("forgotten_sources"));
    return guard->sources().forgotten();
  }();
  if (!listed.ok()) return make_err(store_error(listed.error()));
  Json forgotten = Json::array();
  for (const engine::SourceKey& source : *listed) {
    // Tested before the push, so with 501 sources the loop adds 500 and leaves at the last one.
    if (forgotten.size() == kForgottenSourcesShown) break;
    forgotten.push_back(Json{{"connector_id", source.connector_id}, {"source_uri", source.source_uri}});
  }
  return Json{{"forgotten", std::move(forgotten)}};
}

// With a source_uri only that source is resumed; without one, every source forgotten under the
// connector is.
RpcResult<Json> resume_synced_source(AdminCall& call, const Params& params) {
  TQ_ASSIGN_OR_RETURN(mcp::CallPermit permit, mcp::try_acquire_call_permit(call.server));
  const std::optional<std::string> connector_id = text_member(params, "connector_id");
  if (!connector_id) return make_err(invalid_params("resume_synced_source requires a connector_id"));
  const std::optional<std::string> source_uri = text_member(params, "source_uri");
  TQ_TRY(call.require_store());

  Json resumed = Json::array();
  // The lambda gives the TQ_ macros an EngineStatus to return, and drops the guard before the
  // reply is made. Listing and resuming share one guard, so the forgotten list is read and acted
  // on in the same locked section.
  EngineStatus status = [&]() -> EngineStatus {
    engine::HeldStoreGuard guard = call.lock_store(engine::HolderKind::named("resume_synced_source"));
    std::vector<std::string> candidates;
    if (source_uri) {
      candidates.push_back(*source_uri);
    } else {
      TQ_ASSIGN_OR_RETURN(std::vector<engine::SourceKey> forgotten, guard->sources().forgotten());
      for (engine::SourceKey& source : forgotten) {
        if (source.connector_id == *connector_id) candidates.push_back(std::move(source.source_uri));
      }
    }
    for (const std::string& uri : candidates) {
      TQ_ASSIGN_OR_RETURN(bool cleared, guard->sources().resume(*connector_id, uri));
      // Only uris that resume() reports as cleared are listed. If two of three candidates were
      // cleared, the reply names those two, and an empty list is still a successful reply.
      if (cleared) resumed.push_back(uri);
    }
    return {};
  }();
  if (!status.ok()) return make_err(store_error(status.error()));
  return Json{{"connector_id", *connector_id}, {"resumed", std::move(resumed)}};
}

}  // namespace tq::admin
