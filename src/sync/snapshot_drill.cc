// The snapshot drill: when the service says one is due, the named snapshot
// is restored into a scratch folder that is removed again, and the service
// hears whether it could be restored and how many live memories it held.
#include <system_error>

#include "base/random.h"
#include "sync/snapshots.h"

namespace tq::sync {
namespace fs = std::filesystem;
namespace {

// Failures that say nothing about the snapshot itself: no answer or a
// service fault, a local failure, or something not received yet.
bool says_nothing_about_the_snapshot(const AccountError& error) {
  using Kind = AccountError::Kind;
  if (error.kind == Kind::kApi) return error.api.status == 0 || error.api.status >= 500;
  return error.kind == Kind::kState || error.kind == Kind::kMissing;
}

std::string random_folder_name() {
  unsigned char bytes[8];
  base::fill_random(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned char b : bytes) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return name;
}

}  // namespace

Result<std::optional<state::RestoreReport>, AccountError> run_snapshot_drill(account::Account& account,
                                                                             const engine::SharedEmbedder& embedder) {
  TQ_ASSIGN_OR_RETURN(SnapshotService service, account_snapshot_service(account));
  TQ_ASSIGN_OR_RETURN(std::string account_id, account.require_account_id());
  return run_snapshot_drill_with(service, account_id, account.folder, embedder);
}

Result<std::optional<state::RestoreReport>, AccountError> run_snapshot_drill_with(
    const SnapshotService& service, std::string_view account_id, const fs::path& account_folder,
    const engine::SharedEmbedder& embedder) {
  using Report = std::optional<state::RestoreReport>;
  TQ_ASSIGN_OR_RETURN(Json due, service.call("GET", "/v1/snapshots/drill-due", nullptr));
  if (!due.is_object() || !due.contains("snapshot_id") || !due["snapshot_id"].is_string() || !due.contains("due") ||
      due["due"] != Json(true))
    return Report();
  const std::string snapshot_id = due["snapshot_id"].get<std::string>();
  // The id comes from the service and names a path of it: checked first.
  if (!is_snapshot_id(snapshot_id))
    return make_err(AccountError::message("The server named a drill snapshot whose id isn't a snapshot id. Not using it."));
  TQ_TRY(service.refresh_keys());

  const fs::path scratch = account_folder / "drill";
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch, ec);
  if (ec) return make_err(AccountError::state(scratch.string() + ": " + ec.message()));
  auto restored = restore_snapshot_with(service, account_id, embedder, snapshot_id, scratch / random_folder_name());
  fs::remove_all(scratch, ec);

  if (!restored.ok() && says_nothing_about_the_snapshot(restored.error())) return make_err(restored.error());
  const bool restorable = restored.ok();
  Json report = Json::object();
  report["restorable"] = restorable;
  report["live_count"] = restorable ? restored->live_count : 0;
  TQ_TRY(service.call("POST", "/v1/snapshots/" + snapshot_id + "/drill", &report));
  if (!restorable) return make_err(restored.error());
  return Report(*restored);
}

}  // namespace tq::sync
