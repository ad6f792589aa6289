#include "sync_client/round_steps.h"

#include "sync/partition_sharing.h"
#include "sync/round_steps.h"
#include "sync/sync_enable.h"
#include "sync_client/synced_user_keys.h"

namespace tq::sync_client {

RoundSteps default_round_steps() {
  RoundSteps steps;
  steps.snapshot = [](account::Account& account, engine::Store& store) {
    return sync::snapshot_sync_state(account, store);
  };
  steps.apply_pulled = [](account::Account& account, engine::SharedStore& shared, sync::SyncPosition& position,
                          const sync::PulledEntries& pulled) -> Result<uint64_t, account::PremiumError> {
    TQ_ASSIGN_OR_RETURN(const sync::AppliedOps applied, sync::apply_pulled_entries(account, shared, position, pulled));
    return applied.applied;
  };
  steps.start_new_history = [](account::Account& account, engine::Store& store, sync::SyncPosition& position) {
    return sync::start_new_history(account, store, position);
  };
  steps.collect_pending = [](engine::Store& store, uint64_t after) { return sync::collect_pending_ops(store, after); };
  steps.collect_base = [](engine::Store& store) { return sync::collect_base_ops(store); };
  steps.record_pushed_head = [](account::Account& account, engine::Store& store, sync::SyncPosition& position,
                                const sync::PendingUpload& upload, const sync::PushedHead& head) {
    return sync::record_pushed_head(account, store, position, upload, head);
  };
  steps.keys = [](account::Account& account, const std::filesystem::path& folder) {
    return run_key_sync(account, folder);
  };
  return steps;
}

EngineStatus set_partition_local_only(engine::Store& store, const ObjectKey& partition, bool local_only) {
  TQ_TRY(sync::ensure_sync(store, false));
  return sync::set_partition_local_only(store, partition, local_only);
}

}  // namespace tq::sync_client
