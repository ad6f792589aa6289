// tavelquorn/compact and reclaim_forgotten: compaction passes on demand,
// outside the scheduler but under the same store lock, with the pass line
// of the scheduler's family and the purge-selection stamp it reads.
#include <chrono>
#include <limits>

#include "admin/admin_verbs.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/admin_records.h"
#include "catalogue/record_json.h"
#include "engine/record_documents.h"
#include "mcp/limits.h"
#include "store/storage_report.h"
#include "vector/training_vectors.h"

namespace tq::admin {
namespace {

constexpr uint64_t kDayMs = 86'400'000;
constexpr uint64_t kHourMs = 3'600'000;
// 720 hours are 30 days.
constexpr uint64_t kMaxConnectorRetentionHours = 720;

// Clamps to the largest value where the product would wrap. 300'000'000'000 days times kDayMs
// exceeds 64 bits; wrapped, it would become a much shorter retention and purge too early. The test
// divides, so it cannot overflow itself.
uint64_t saturating_product(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

void record_purge_selection(const AdminCall& call, const std::filesystem::path& dir, uint64_t start, bool eligible,
                            bool succeeded) {
  // The callback is optional; without one no stamp is made and the pass is unaffected.
  if (call.services.record_purge_selection) call.services.record_purge_selection(dir, start, eligible, succeeded);
}

std::string optional_text(const std::optional<uint64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// The pass line's figures, in the scheduler's terms.
std::string pass_figures(const store::PublishResult& p) {
  // selected counts the retired inputs and those left in place: 3 retired and 2 left give sealed=3
  // selected=5.
  return " sealed=" + std::to_string(p.retired_inputs.size()) +
         " selected=" + std::to_string(p.retired_inputs.size() + p.left_in_place.size()) +
         " relocated=" + std::to_string(p.records_relocated) + " relocated_bytes=" + std::to_string(p.bytes_relocated) +
         " codebook_refit=" + bool_text(p.codebook_changed) + " vectors_collected=" + bool_text(p.refit_attempted);
}

// The forgotten-data figures, read without the store held: the snapshot of
// tombstone places is copied under shared access, the records read after.
store::TombstoneDetail measure_forgotten_data(AdminCall& call) {
  engine::ForgottenPlaces places;
  {
    engine::StoreReadGuard guard = call.lock_gated();
    places = guard->forgotten_places();
  }
  return engine::measure_forgotten_places(places, base::now_unix_ms());
}

}  // namespace

// Refuses bad parameters before it touches the store, runs one pass under the exclusive lock and
// logs the outcome after releasing it. A pass that found nothing to do is a success, answered with
// the result's default fields.
RpcResult<Json> compact(AdminCall& call, const Params& params) {
  // The permit is a named local, so it is held until the method returns, beyond the store lock.
  TQ_ASSIGN_OR_RETURN(mcp::CallPermit permit, mcp::try_acquire_call_permit(call.server));
  catalogue::CompactAdminParams p;
  if (params) {
    TQ_ASSIGN_OR_RETURN(p, read_params<catalogue::CompactAdminParams>("compact", *params));
  }
  // An omitted value passes, and the request's connector retention is then left as the engine sets
  // it.
  if (p.connector_retention_hours &&
      (*p.connector_retention_hours == 0 || *p.connector_retention_hours > kMaxConnectorRetentionHours)) {
    return make_err(invalid_params("connector_retention_hours is " + std::to_string(*p.connector_retention_hours) +
                                   "; use a value from 1 to 720"));
  }
  if (p.retention_days && *p.retention_days == 0) {
    return make_err(invalid_params(
        "retention_days is 0, which would purge every forgotten memory at once and cannot be undone; use 1 or more "
        "days, or omit it for the 30 day default"));
  }
  TQ_TRY(call.require_store());
  // The steady clock times the pass, so clock changes do not distort it; the stamp needs wall
  // time. Both start before the lock is taken, so duration_ms includes the wait for it.
  const auto started = std::chrono::steady_clock::now();
  const uint64_t started_unix_ms = base::now_unix_ms();
  call.diag("admin compact: refit_codebook=" + bool_text(p.refit_codebook) +
            " retention_days=" + optional_text(p.retention_days) +
            " connector_retention_hours=" + optional_text(p.connector_retention_hours) +
            " selective=" + bool_text(p.selective));

  const uint64_t memory_retention_ms =
      p.retention_days ? saturating_product(*p.retention_days, kDayMs) : store::kDefaultForgottenRetentionMs;
  // Declared outside the lock's scope so that the logging below can read it; the initial value is
  // replaced by run_compaction.
  EngineResult<engine::CompactionOutcome> ran = engine::CompactionOutcome{};
  catalogue::CompactAdminResult result;
  {
    engine::HeldStoreGuard guard = call.lock_store(engine::HolderKind::admin());
    std::optional<vector::RefitOptions> refit;
    // The embedding dimension comes from the store, so the options can only be made once the lock
    // is held.
    if (p.refit_codebook) refit = vector::refit_options_for(guard->properties().embedding_dim);
    engine::CompactionRequest request;
    request.refit = refit;
    request.memory_retention_ms = memory_retention_ms;
    if (p.connector_retention_hours) {
      request.connector_retention_ms = saturating_product(*p.connector_retention_hours, kHourMs);
    }
    if (p.selective) request.limits = engine::maintenance_limits();
    ran = guard->run_compaction(request);
    // published is dereferenced only for a pass that was not skipped. The properties are read
    // again under the same lock, so the codebook version is the one this pass left behind.
    if (ran.ok() && !ran->skipped()) {
      const engine::StoreProperties properties = guard->properties();
      result.compacted = true;
      result.relocated = ran->published->records_relocated;
      result.codebook_refit = ran->published->codebook_changed;
      result.has_codebook = properties.quantized;
      result.codebook_version = properties.codebook_version;
    }
    // Eligible means that memories were kept no longer than the default: 7 days counts, 60 days
    // does not. A skipped pass also counts as succeeded, since ran is ok. Done within the scope
    // because the folder comes from the guard.
    record_purge_selection(call, guard->dir(), started_unix_ms,
                           memory_retention_ms <= store::kDefaultForgottenRetentionMs, ran.ok());
  }
  const auto duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const std::string line = "compaction pass: trigger=admin outcome=";
  const std::string duration = " duration_ms=" + std::to_string(duration_ms);
  // The failure must return first: skipped and published can be read only from an ok result.
  if (!ran.ok()) {
    RpcError error = store_error(ran.error());
    base::log_text_with_tag("tavelquorn", line + "failed" + duration + " error=\"" + error.message + "\"");
    return make_err(std::move(error));
  }
  if (ran->skipped()) {
    base::log_text_with_tag("tavelquorn", line + "nothing_to_do" + duration);
  } else {
    base::log_text_with_tag("tavelquorn", line + "compacted" + duration + pass_figures(*ran->published));
  }
  return catalogue::to_json(result);
}

// Works in separate store sections: measure, reclaim, measure again, keep the new figures. The
// lock is free in between, so other work on the store can also show in the difference between
// before and after.
RpcResult<Json> reclaim_forgotten(AdminCall& call, const Params& params) {
  TQ_ASSIGN_OR_RETURN(mcp::CallPermit permit, mcp::try_acquire_call_permit(call.server));
  catalogue::ReclaimAdminParams p;
  if (params) {
    TQ_ASSIGN_OR_RETURN(p, read_params<catalogue::ReclaimAdminParams>("reclaim", *params));
  }
  TQ_TRY(call.require_store());
  const uint64_t started_unix_ms = base::now_unix_ms();
  call.diag("admin reclaim_forgotten: include_memories=" + bool_text(p.include_memories));

  const store::TombstoneDetail before = measure_forgotten_data(call);
  EngineResult<engine::ReclaimOutcome> reclaimed = engine::ReclaimOutcome{};
  {
    engine::HeldStoreGuard guard = call.lock_store(engine::HolderKind::admin());
    // Checked under the lock that the reclaim itself uses. This refusal returns before the stamp,
    // so it records nothing.
    if (guard->properties().compaction_running) {
      return make_err(invalid_params(
          "A compaction is already running. next: wait for it to finish, then reclaim                  again."));
    }
    reclaimed = guard->reclaim_forgotten(p.include_memories);
    if (reclaimed.ok()) {
      // The kept detail describes the store before the reclaim, so it must not pass as current
      // until the new figures are stored below.
      guard->storage_reports().mark_tombstone_detail_stale();
    }
    // This call has no retention to compare, so it is always eligible and only success decides.
    record_purge_selection(call, guard->dir(), started_unix_ms, true, reclaimed.ok());
  }
  if (!reclaimed.ok()) return make_err(store_error(reclaimed.error()));

  // Measured before the exclusive lock is taken again, which keeps that second hold down to
  // storing the figures.
  const store::TombstoneDetail after = measure_forgotten_data(call);
  {
    engine::HeldStoreGuard guard = call.lock_store(engine::HolderKind::admin());
    guard->storage_reports().keep_tombstone_detail(after);
    (void)guard->request_storage_report();
  }

  catalogue::ReclaimAdminResult result;
  result.compacted = reclaimed->compacted;
  result.relocated = reclaimed->relocated;
  result.include_memories = p.include_memories;
  result.forgotten_content_bytes_before = before.forgotten_content_bytes;
  result.forgotten_content_bytes_after = after.forgotten_content_bytes;
  result.forgotten_memory_content_bytes_after = after.forgotten_memory_content_bytes;
  // The message follows from include_memories alone; whether anything was reclaimed shows in
  // compacted and the byte figures.
  result.message = std::string(catalogue::reclaim_message(p.include_memories));
  return catalogue::to_json(result);
}

}  // namespace tq::admin
