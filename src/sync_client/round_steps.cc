/*
 * Fills the table of callbacks through which a sync round and the sync thread reach the store,
 * snapshot, key and team code. The lambdas capture nothing, so the table holds no state and each
 * call works only on the account, store and position passed in. Steps given a Store run inside the
 * caller's lock, while steps given a SharedStore must be called without it. Results are narrowed
 * on the way out to a count, a JSON object or display text.
 */
#include "sync_client/round_steps.h"

#include "sync/partition_sharing.h"
#include "sync/round_steps.h"
#include "sync/snapshots.h"
#include "sync/sync_status.h"
#include "sync/sync_enable.h"
#include "sync_client/synced_user_keys.h"
#include "sync_team/team_round.h"

namespace tq::sync_client {

namespace {

// The store's embedder, copied under the store lock and used after it.
engine::SharedEmbedder embedder_of(engine::SharedStore& shared) {
  // The return value is built before the guard is destroyed, so the handle is taken under the lock
  // but outlives it.
  engine::StoreReadGuard guard = shared.blocking_lock();
  return guard->embedder_handle();
}

}  // namespace

// Each call builds a separate table, so replacing a step in one leaves others alone. A round fails
// its personal stream if a step it requires is empty, but runs without stream_scope, team or keys.
RoundSteps default_round_steps() {
  RoundSteps steps;
  steps.snapshot = [](account::Account& account, engine::Store& store) {
    return sync::snapshot_sync_state(account, store);
  };
  steps.apply_pulled = [](account::Account& account, engine::SharedStore& shared, sync::SyncPosition& position,
                          const sync::PulledEntries& pulled) -> Result<uint64_t, account::AccountError> {
    TQ_ASSIGN_OR_RETURN(const sync::AppliedOps applied, sync::apply_pulled_entries(account, shared, position, pulled));
    return applied.applied;
  };
  steps.start_new_history = [](account::Account& account, engine::Store& store, sync::SyncPosition& position) {
    return sync::start_new_history(account, store, position);
  };
  // The round passes 0 for a turn's own batch, and the previous batch's upto when collecting
  // further ones ahead.
  steps.collect_pending = [](engine::Store& store, uint64_t after) { return sync::collect_pending_ops(store, after); };
  steps.collect_base = [](engine::Store& store) { return sync::collect_base_ops(store); };
  steps.stream_scope = [](engine::Store& store) { return sync::stream_scope(store); };
  steps.record_pushed_head = [](account::Account& account, engine::Store& store, sync::SyncPosition& position,
                                const sync::PendingUpload& upload, const sync::PushedHead& head) {
    return sync::record_pushed_head(account, store, position, upload, head);
  };
  steps.record_position = [](account::Account& account, engine::Store& store, const sync::SyncPosition& position) {
    return sync::record_sync_position(account, store, position);
  };
  steps.store_status = [](engine::Store& store) { return sync::sync_status(store); };
  steps.reseed_owed = [](engine::Store& store) { return sync::sync_needs_reseed(store); };
  steps.keys = [](account::Account& account, const std::filesystem::path& folder) {
    return run_key_sync(account, folder);
  };
  steps.restore = [](account::Account& account, engine::SharedStore& shared, const std::string& snapshot_id,
                     const std::filesystem::path& dir) -> Result<nlohmann::ordered_json, std::string> {
    // The read lock is already released when the restore starts, so this step does not hold it
    // throughout.
    auto restored = sync::restore_snapshot(account, embedder_of(shared), snapshot_id, dir);
    if (!restored.ok()) return make_err(restored.error().display());
    return restored->serialize();
  };
  steps.export_snapshot = [](account::Account& account, engine::SharedStore&,
                             const std::filesystem::path& dir) -> Result<nlohmann::ordered_json, std::string> {
    auto exported = sync::export_snapshot(account, dir);
    if (!exported.ok()) return make_err(exported.error().display());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["dir"] = dir.string();
    out["blobs"] = exported.value();
    return out;
  };
  steps.team = [](account::Account& account, engine::SharedStore& shared) {
    return sync_team::sync_teams(account, shared);
  };
  steps.share = [](account::Account& account, engine::SharedStore& shared, const std::string& org,
                   const std::string& partition, const std::string& partition_name) -> Status<std::string> {
    auto shared_now = sync_team::share_partition(account, shared, org, partition, partition_name);
    if (!shared_now.ok()) return make_err(shared_now.error().display());
    return {};
  };
  // Three outcomes stay distinct: an error is a filled optional holding text, no drill due is an
  // empty optional, and a drill that counted 0 live entries is a filled optional holding 0.
  steps.drill = [](account::Account& account,
                   engine::SharedStore& shared) -> std::optional<Result<uint64_t, std::string>> {
    auto drilled = sync::run_snapshot_drill(account, embedder_of(shared));
    if (!drilled.ok()) return Result<uint64_t, std::string>(make_err(drilled.error().display()));
    if (!drilled.value()) return std::nullopt;
    return Result<uint64_t, std::string>((*drilled.value()).live_count);
  };
  return steps;
}

EngineStatus set_partition_local_only(engine::Store& store, const ObjectKey& partition, bool local_only) {
  // Seeded by the next round, once its pull has applied the account's log.
  TQ_TRY(sync::ensure_sync_seeded_after_pull(store));
  // Reached only when the step above succeeded; on its error the partition's mark stays as it was.
  return sync::set_partition_local_only(store, partition, local_only);
}

}  // namespace tq::sync_client
