/*
 * Works on a snapshot in three steps: it picks the input segments, asks for a codebook decision if
 * a refit was requested, and then decides the purge of deleted memory records. The input choice
 * comes first because the purge loop looks only at entries lying in the chosen segments.
 * Everything is gathered in one PrecomputedPlan, together with the time the decisions were made
 * at.
 */
#include "store/compaction_precompute.h"

#include <set>

#include "store/segment_file.h"
#include "store/segment_measurement.h"
#include "store/vector_bridge.h"

namespace tq::store {

EngineResult<PrecomputedPlan> precompute_compaction_plan(const CompactionSnapshot& snapshot,
                                                         const CompactionRequest& request,
                                                         const RecordDocuments& documents,
                                                         const std::atomic<bool>* stop, uint64_t now_ms) {
  FileSystem& fsys = *snapshot.fsys;
  PrecomputedPlan plan;
  plan.reference_time_ms = now_ms;
  auto stop_requested = [&] { return stop && stop->load(); };

  auto listed = list_segment_files(snapshot.dir, fsys);
  if (!listed.ok()) return make_err(EngineError::from_io(listed.error()));
  std::vector<uint64_t> sealed;
  for (uint64_t id : *listed)
    if (id != snapshot.active_segment_id) sealed.push_back(id);
  const RetentionWindows windows = request.purge.windows();
  SegmentMeasurements measurements;
  // Without settings or sealed segments nothing is measured, and the selection below is given
  // empty measurements.
  if (request.settings && !sealed.empty()) {
    MeasureOptions options;
    options.now_ms = now_ms;
    options.windows = windows;
    options.purge_check = request.settings->selective != 0;
    TQ_ASSIGN_OR_RETURN(measurements, measure_sealed_segments(snapshot.dir, sealed, snapshot.index, options, documents, fsys));
  }
  plan.inputs = select_compaction_inputs(sealed, measurements, request.settings).taken;
  // A stop is not an error: the caller gets a successful plan with its fit and purge decisions
  // still absent.
  if (stop_requested()) return plan;

  if (request.refit) {
    const vector::Codebook* in_force = snapshot.codebook ? &*snapshot.codebook : nullptr;
    IndexEmbeddingRecords records(snapshot.dir, snapshot.index, snapshot.dictionaries, fsys);
    auto decided = vector::decide_codebook_refit(request.refit, in_force, snapshot.vector_count, records,
                                                 request.embedding_model_id, request.embedding_dim, stop);
    if (!decided.ok()) return make_err(engine_error_from(decided.error()));
    PrecomputedFit fit;
    // Ties the fit to the codebook version it was weighed against; for a first fit the field keeps
    // its default.
    if (in_force) fit.against_version = in_force->version();
    fit.outcome = std::move(decided).value();
    plan.fit = std::move(fit);
  }

  const std::set<uint64_t> inputs(plan.inputs.begin(), plan.inputs.end());
  for (const auto& [key, entry] : snapshot.index.entries()) {
    if (stop_requested()) return plan;
    if (!inputs.count(entry.segment_id) || entry.record_type != record_type::kMemory || !entry.deleted) continue;
    TQ_ASSIGN_OR_RETURN(PurgeCheck check, tombstone_purge_check(snapshot.dir, entry, now_ms, windows, documents, fsys));
    // The entry is stored beside its decision so that a later change to the key can be noticed.
    plan.purge.emplace(key, PurgeDecision{entry, std::move(check)});
  }
  return plan;
}

}  // namespace tq::store
