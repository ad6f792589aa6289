// Snapshots of the account's personal sync log: restoring one into a new,
// separate store in an empty folder (every entry and batch verified on the
// way), the drill that restores the snapshot the service names into a
// scratch folder and reports whether it could, and the export that copies
// the current export bundle's sealed batches and manifest into an empty
// folder without decrypting anything. Snapshot ids are checked before they
// name a path, the drill's too. The daemon's own store, its sync state and
// "sync_seen.json" are never touched; a restore writes only into its
// target, the drill only into the account folder's "drill".
//
// All three run on the sync thread and block it. The account service is
// reached through a SnapshotService, which the daemon builds over the
// account's signed calls and tests build over their own stand-in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "account/roster.h"
#include "base/result.h"
#include "engine/embedder_handle.h"
#include "state/sync_reports.h"
#include "sync_frames/sync_entry_open.h"

namespace tq::sync {

using account::AccountError;
using Json = nlohmann::ordered_json;

// The account's keys as a restore checks entries against them.
struct RestoreKeys {
  account::Roster roster;
  sync_frames::HeldKeys vault_keys;
};

// What the snapshot operations ask of the account service.
struct SnapshotService {
  // One signed call; body null for a GET.
  std::function<Result<Json, AccountError>(std::string_view method, std::string_view path, const Json* body)> call;
  // The sealed batch at a storage address, of its signed length.
  sync_frames::BatchFetch fetch;
  // Received vault keys and the verified roster, brought up to date.
  std::function<Result<RestoreKeys, AccountError>()> refresh_keys;
  // The log verified from entry 1 up to the target, nothing downloaded.
  std::function<Result<sync_frames::VerifiedHistory, AccountError>(const RestoreKeys& keys, int64_t target)>
      verify_log;
};

// The service over the account's signed calls with this computer's device
// keys, and storage downloads under the transfer address rules.
Result<SnapshotService, AccountError> account_snapshot_service(account::Account& account);

// 26 symbols of upper-case Crockford base32 (a stored snapshot; a restore
// also takes "export", the current export bundle).
bool is_snapshot_id(std::string_view text);

// Restores snapshot `snapshot_id` ("export" for the current export bundle)
// into `target`, which must be empty or absent. A computer that opens the
// restored store later syncs on from the snapshot's position.
Result<state::RestoreReport, AccountError> restore_snapshot(account::Account& account,
                                                           const engine::SharedEmbedder& embedder,
                                                           std::string_view snapshot_id,
                                                           const std::filesystem::path& target);
// The same with the service given and the account id known.
Result<state::RestoreReport, AccountError> restore_snapshot_with(const SnapshotService& service,
                                                                std::string_view account_id,
                                                                const engine::SharedEmbedder& embedder,
                                                                std::string_view snapshot_id,
                                                                const std::filesystem::path& target);

// None when no drill is due; the restore's report when the drill ran and
// restored; a failure that says nothing about the snapshot (no answer, a
// service fault, a local failure, keys not received yet) is returned
// without a report to the service.
Result<std::optional<state::RestoreReport>, AccountError> run_snapshot_drill(account::Account& account,
                                                                             const engine::SharedEmbedder& embedder);
Result<std::optional<state::RestoreReport>, AccountError> run_snapshot_drill_with(
    const SnapshotService& service, std::string_view account_id, const std::filesystem::path& account_folder,
    const engine::SharedEmbedder& embedder);

// The number of batch files written into `target` (empty or absent).
Result<uint64_t, AccountError> export_snapshot(account::Account& account, const std::filesystem::path& target);
Result<uint64_t, AccountError> export_snapshot_with(const SnapshotService& service,
                                                    const std::optional<std::string>& account_id,
                                                    const std::filesystem::path& target);

}  // namespace tq::sync
