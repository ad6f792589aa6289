/*
 * Decides whether a compaction pass is worth starting, and lets the measurements made for that
 * decision serve a storage report as well. Cases it cannot or need not judge, such as a failed
 * listing, are answered with yes, which leaves the decision to the pass itself. Otherwise the
 * sealed segments are measured, and either chosen inputs or a due codebook refit warrants a pass.
 */
#include "store/compaction_warranted.h"

#include <vector>

#include "store/segment_file.h"

namespace tq::store {

// With refit options but no known state the answer is yes. The state then decides between the
// growth rule and the first-fit rule.
bool codebook_refit_due(const std::optional<vector::RefitOptions>& refit,
                        const std::optional<InMemoryCodebookState>& state) {
  if (!refit) return false;
  if (!state) return true;
  if (state->codebook) {
    // The population is widened before the multiplication so that the product does not wrap at 64
    // bits. The limit itself is not yet due: a population of 1000 and a factor of 2 need 2001
    // vectors.
    const unsigned __int128 limit =
        static_cast<unsigned __int128>(state->codebook->trained_population()) * refit->growth_factor;
    return state->vector_count > limit;
  }
  // Unlike the growth limit, this minimum counts as reached when it is met exactly.
  return state->vector_count >= refit->min_first_fit_vectors;
}

WarrantedCheck compaction_warranted(const fs::path& dir, uint64_t active_segment_id, const KeyIndex& index,
                                    const std::optional<vector::RefitOptions>& refit, const PurgeParameters& purge,
                                    const std::optional<CompactionSettings>& settings, const PlacementPlan* plan,
                                    const std::optional<InMemoryCodebookState>& state,
                                    const RecordDocuments& documents, uint64_t now_ms, FileSystem& fsys) {
  WarrantedCheck check;
  check.reference_time_ms = now_ms;
  if (!settings || plan || settings->selective) {
    check.warranted = true;
    return check;
  }
  auto listed = list_segment_files(dir, fsys);
  if (!listed.ok()) {
    check.warranted = true;
    return check;
  }
  check.segment_files = listed->size();
  std::vector<uint64_t> sealed;
  for (uint64_t id : *listed)
    if (id != active_segment_id) sealed.push_back(id);
  check.sealed_segments = sealed.size();
  if (sealed.empty()) return check;

  MeasureOptions options;
  options.now_ms = now_ms;
  options.windows = RetentionWindows{purge.retention_ms, purge.connector_retention_in_force()};
  auto measured = measure_sealed_segments(dir, sealed, index, options, documents, fsys);
  if (!measured.ok()) {
    check.warranted = true;
    return check;
  }
  // The refit rule is consulted only when no inputs were chosen. This line reads the measurements,
  // so it has to come before they are moved into the check.
  check.warranted = !choose_compaction_inputs(sealed, *measured, *settings).empty() || codebook_refit_due(refit, state);
  // The measurements depend on the retention windows, so they are kept for reporting only if they
  // were taken with the default ones.
  const bool defaults = purge.retention_ms == kDefaultForgottenRetentionMs && purge.connector_retention_on &&
                        purge.connector_retention_ms == kDefaultConnectorRetentionMs;
  if (defaults) check.measurements = std::move(measured).value();
  return check;
}

// Gives nothing when the check kept no measurements, as after an early return or with other
// retention windows. The report uses the check's own reference time, not the current one.
std::optional<StorageReport> storage_figures_from_measurements(const WarrantedCheck& check, const KeyIndex& index,
                                                               const CompactionSettings& settings,
                                                               const std::optional<TombstoneDetail>& detail) {
  if (!check.measurements) return std::nullopt;
  return summarize_segment_measurements(*check.measurements, check.segment_files, check.sealed_segments,
                                        check.reference_time_ms, index, settings.live_target_percent, detail);
}

}  // namespace tq::store
