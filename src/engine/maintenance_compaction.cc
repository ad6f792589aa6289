// Compaction under the caller's exclusive access (the administration
// methods, the reclaim), the publish step that ends the scheduled pass, and
// the one apply step through which every published pass reaches the
// in-memory state.
#include "base/log.h"
#include "base/text.h"
#include "engine/record_documents.h"
#include "engine/store.h"
#include "store/dictionary_loader.h"
#include "store/placement_files.h"
#include "store/vector_bridge.h"
#include "workers/worker_pool.h"

namespace tq::engine {

namespace {

constexpr uint64_t kReclaimRetentionMs = 3600000;  // one hour

}  // namespace

store::CompactionSettings maintenance_limits() {
  store::CompactionSettings s;
  s.small_segment_bytes = 4194304;
  s.min_small_segments = 8;
  s.max_relocated_bytes = 268435456;
  s.live_target_percent = 77;
  s.selective = 1;
  return s;
}

EngineStatus Store::maintenance_gate() const {
  if (const auto& poison = poison_ ? poison_ : writer_.poison()) {
    return make_err(EngineError::recovery_required(
        "this store (" + base::displayable_text(dir_.string()) + ") is poisoned by a previous write failure and refuses further mutations: " +
        *poison +
        ". Reopen it (a fresh `Store::open`) to recover; that re-derives everything from a real scan of the log "
        "instead of trusting this process's possibly-stale in-memory state."));
  }
  return {};
}

EngineError Store::compaction_failed(EngineError error) {
  // A step that appended to the log may have poisoned the write log; the
  // store refuses writes from then on, as after any failed commit.
  if (writer_.poisoned() && !poison_) poison_ = *writer_.poison();
  hold_back_checkpoints();
  return error;
}

EngineStatus Store::apply_published_compaction(const store::PublishResult& result) {
  checkpoint_written();
  storage_reports_.mark_tombstone_detail_stale();
  store::update_measurement_cache(*key_index_.segment_stats(), result.retired_inputs, result.outputs);
  sources_.drop_segments(std::set<uint64_t>(result.retired_inputs.begin(), result.retired_inputs.end()));
  set_storage_changed(true);

  if (result.codebook_changed) {
    std::shared_ptr<const vector::Codebook> codebook;
    if (result.codebook) {
      codebook = std::make_shared<const vector::Codebook>(*result.codebook);
    } else {
      TQ_ASSIGN_OR_RETURN(std::optional<vector::Codebook> in_force, store::read_codebook_in_force(dir_, file_system()));
      if (!in_force)
        return make_err(EngineError::corrupt("the compaction pass changed the codebook, but no codebook record reads"));
      codebook = std::make_shared<const vector::Codebook>(std::move(*in_force));
    }
    store::IndexEmbeddingRecords records(dir_, key_index_, dictionaries_, file_system());
    sidecar_ = vector::Sidecar::rebuild(records, codebook);
    codebook_ = std::move(codebook);
  }

  if (!result.placement.empty()) {
    std::lock_guard guard(access_mutex_);
    for (const store::PlacementMark& mark : result.placement) {
      if (access_.get(mark.key))
        access_.set_placement(mark.key, mark.output_class == store::OutputClass::kCold, mark.framed_length);
    }
  }
  return {};
}

EngineResult<store::PublishResult> Store::apply_compaction_result(EngineResult<store::PublishResult> result) {
  compaction_running_.store(false);
  if (!result.ok()) return make_err(compaction_failed(std::move(result).error()));
  TQ_TRY(apply_published_compaction(*result));
  return result;
}

EngineResult<store::PublishResult> Store::compact_locations(const store::FinishedCompaction& finished) {
  auto published =
      store::publish_compaction_live(dir_, writer_, key_index_, finished, file_system());
  compaction_running_.store(false);
  if (!published.ok()) return make_err(compaction_failed(std::move(published).error()));
  TQ_TRY(apply_published_compaction(*published));
  return published;
}

EngineResult<CompactionOutcome> Store::run_compaction(const CompactionRequest& request) {
  TQ_TRY(maintenance_gate());
  if (compaction_running_.load()) return CompactionOutcome{};

  store::CompactionRequest pass;
  pass.embedding_model_id = writer_.embedding_model_id();
  pass.embedding_dim = writer_.embedding_dim();
  pass.refit = request.refit;
  if (pass.refit) pass.refit->fit_sample = env_.settings.codebook_fit_sample;
  pass.purge.retention_ms = request.memory_retention_ms;
  pass.purge.connector_retention_on = request.connector_retention_ms.has_value();
  if (request.connector_retention_ms) pass.purge.connector_retention_ms = *request.connector_retention_ms;
  pass.settings = request.limits;
  pass.placement = request.placement_plan;

  store::PlanningContext context;
  context.documents = &record_documents();
  context.use_in_memory = request.refit_from_sidecar || request.plan_from_store_state;
  context.codebook = codebook_.get();
  context.vector_count = sidecar_.size();
  context.dictionaries = &dictionaries_;
  context.fsys = &file_system();
  context.deleter = &retired_segments_;
  // A pass someone asked for and waits on may borrow the store's workers;
  // the scheduled background pass keeps to its own thread.
  context.pool = env_.workers;

  auto ran = store::compact_segments(dir_, writer_, key_index_, pass, context);
  if (!ran.ok()) return make_err(compaction_failed(std::move(ran).error()));
  if (!*ran) return CompactionOutcome{};
  if (!context.use_in_memory) {
    // A cold output may have brought a new dictionary that only the log
    // knows; reads of the moved records need it from now on.
    TQ_ASSIGN_OR_RETURN(store::DictionarySet on_disk, store::read_dictionary_record(dir_, file_system()));
    on_disk.copy_into(dictionaries_);
  }
  TQ_TRY(apply_published_compaction(**ran));
  return CompactionOutcome{std::move(*ran)};
}

EngineResult<ReclaimOutcome> Store::reclaim_forgotten(bool include_memories) {
  TQ_TRY(maintenance_gate());
  if (auto rolled = writer_.force_roll(); !rolled.ok()) {
    if (writer_.poisoned() && !poison_) poison_ = *writer_.poison();
    return make_err(std::move(rolled).error());
  }
  CompactionRequest request;
  request.memory_retention_ms = include_memories ? kReclaimRetentionMs : store::kDefaultForgottenRetentionMs;
  request.connector_retention_ms = kReclaimRetentionMs;
  request.limits = maintenance_limits();
  // No refit: the codebook and dictionaries in force are the store's own.
  request.plan_from_store_state = true;
  TQ_ASSIGN_OR_RETURN(CompactionOutcome outcome, run_compaction(request));
  set_storage_changed(true);
  if (outcome.skipped()) return ReclaimOutcome{};
  return ReclaimOutcome{true, outcome.published->records_relocated};
}

IoStatus Store::save_placement_stats() const {
  std::lock_guard guard(access_mutex_);
  return store::placement_stats_write(dir_, access_, file_system());
}

}  // namespace tq::engine
