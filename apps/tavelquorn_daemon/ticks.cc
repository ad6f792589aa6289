/*
 * Picks up changed reasoning settings by reading them again on each half-minute tick, and starts
 * the hourly storage report and compaction. Neither step returns a status, so what goes wrong is
 * seen only in the log.
 */
#include "ticks.h"

#include <thread>

#include "base/time.h"
#include "local_state/daemon_log.h"
#include "records/reasoning_records.h"
#include "reasoning/reasoning_state.h"

namespace tq::daemon_app {

using daemon::diag_line;

void half_minute_tick(DaemonState& s) {
  // Both toggles start as off, so a tick whose settings can't be read still goes through the idle
  // unload and provisioning below, with the tier left as it was.
  bool keep_loaded = false;
  bool reasoning_mode = false;
  auto settings = records::read_reasoning_settings(s.data_dir);
  if (!settings.ok()) {
    diag_line(s.diagnostics, "couldn't read reasoning_settings.json (" + settings.error().message +
                                 "); treating the \"keep reasoning model loaded\" and \"use reasoning mode\" toggles "
                                 "as off for this tick");
  } else {
    keep_loaded = settings.value().keep_reasoning_model_loaded;
    reasoning_mode = settings.value().reasoning_enabled;
    if (auto change = s.reasoning->apply_tier(settings.value().reasoning_tier)) {
      diag_line(s.diagnostics, "reasoning_tier changed (" + std::string(models::tier_name(change->previous)) + " -> " +
                                   std::string(models::tier_name(change->current)) +
                                   "); re-selected and re-provisioned without a daemon restart");
    }
  }
  if (s.reasoning->unload_if_idle(s.reasoning_idle_timeout, keep_loaded)) {
    diag_line(s.diagnostics, "evicted the idle reasoning model (idle past " +
                                 daemon::compact_duration(s.reasoning_idle_timeout) + ")");
  }
  reasoning::start_reasoning_provisioning(s.reasoning, reasoning_mode);
}

void hourly_tick(DaemonState& s) {
  // The thread is detached and may outlive this call, so it copies the two handles it needs and
  // not a reference to `s`.
  std::thread([store = s.store, diagnostics = s.diagnostics] {
    daemon::BackgroundPriority background;
    daemon::log_storage_report(*store, diagnostics);
  }).detach();

  if (s.compaction_inline) {
    // Trying the lock keeps the accept loop from waiting for the store; when it is held, this pass
    // is dropped and the next hourly tick tries again.
    engine::StoreWriteGuard guard = s.store->try_lock_store();
    if (!guard) {
      daemon::log_pass_skipped_store_busy(base::now_unix_ms());
      return;
    }
    engine::HeldStoreGuard held = s.store->hold_as(std::move(guard), engine::HolderKind::compaction());
    // Declared after the held guard, so it is destroyed first and the store is released last.
    daemon::BackgroundPriority background;
    s.compaction->run_compaction_pass(held.store(), s.diagnostics, nullptr);
    return;
  }
  const auto answer = s.scheduler_passes ? s.compaction->try_start_compaction_if_idle(*s.store, s.diagnostics)
                                         : s.compaction->try_start_compaction(*s.store, s.diagnostics);
  if (answer == daemon::CompactionScheduler::StartAnswer::kBusy) daemon::log_pass_skipped_store_busy(base::now_unix_ms());
}

}  // namespace tq::daemon_app
