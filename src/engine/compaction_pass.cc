// The scheduled compaction pass on a live store. It holds the store only for
// the short steps (the warranted check and snapshot, planning, finishing,
// the checkpoint capture and the apply) and lets readers and writers in
// while it precomputes the plan, copies records and writes the publishing
// checkpoint. Records written meanwhile land after the planned locations and
// win at finish, because finish moves an index entry only when it is still
// the planned one.
#include "base/time.h"
#include "engine/record_documents.h"
#include "engine/shared_store.h"
#include "engine/store.h"
#include "engine/store_settings.h"
#include "store/compaction_precompute.h"
#include "store/compaction_warranted.h"
#include "store/placement_plan.h"

namespace tq::engine {

namespace {

using Nothing = std::optional<store::PublishResult>;

}  // namespace

EngineResult<std::optional<store::PublishResult>> Store::compaction_pass(SharedStore& shared,
                                                                         const CompactionPassOptions& options,
                                                                         const std::atomic<bool>& stop) {
  const store::RecordDocuments& documents = record_documents();
  store::CompactionRequest request;
  request.refit = options.refit;
  request.purge.retention_ms = options.forgotten_retention_ms;
  request.purge.connector_retention_on = options.connector_retention_on;
  request.purge.connector_retention_ms = options.connector_retention_ms;
  request.settings = options.settings;
  std::optional<store::PlacementPlan> placement;
  std::optional<store::CompactionSnapshot> snapshot;
  base::WallClock clock;

  // Steps under shared access: nothing here changes what writers see.
  {
    StoreReadGuard guard = shared.blocking_lock();
    const Store& s = *guard;
    request.embedding_model_id = s.writer_.embedding_model_id();
    request.embedding_dim = s.writer_.embedding_dim();
    clock = s.env_.clock;
    if (request.refit) request.refit->fit_sample = s.env_.settings.codebook_fit_sample;
    const uint64_t now = clock();

    if (options.placement) {
      std::lock_guard access(s.access_mutex_);
      auto built = store::build_placement_plan(s.dir_, s.access_, s.key_index_, s.dictionaries_, *options.placement,
                                               documents, now, s.file_system());
      if (built.ok()) placement = std::move(built).value();
    }
    request.placement = placement ? &*placement : nullptr;

    if (!s.poisoned() && !s.compaction_running()) {
      std::optional<store::InMemoryCodebookState> in_memory;
      if (options.use_in_memory) in_memory = store::InMemoryCodebookState{s.codebook_.get(), s.sidecar_.size()};
      store::WarrantedCheck check =
          store::compaction_warranted(s.dir_, s.writer_.active_segment_id(), s.key_index_, request.refit,
                                      request.purge, request.settings, request.placement, in_memory, documents, now, s.file_system());
      s.storage_reports_.with_cache([&](StorageReportCache& reports) {
        std::optional<store::StorageReport> figures;
        if (!check.warranted && !s.env_.settings.storage_report_disabled) {
          // The report's live target, not the pass's: these figures stand in
          // for a fresh measurement and must count the same segments.
          figures = store::storage_figures_from_measurements(check, s.key_index_, store::report_compaction_settings(),
                                                             reports.tombstone_detail);
        }
        if (figures)
          reports.latest.emplace(std::move(*figures), check.reference_time_ms);
        else
          reports.latest.reset();
      });
      if (!check.warranted) return Nothing();

      snapshot.emplace();
      snapshot->dir = s.dir_;
      snapshot->active_segment_id = s.writer_.active_segment_id();
      snapshot->index = s.key_index_;
      if (s.codebook_) snapshot->codebook = *s.codebook_;
      snapshot->vector_count = s.sidecar_.size();
      snapshot->dictionaries = s.dictionaries_;
      snapshot->fsys = &s.file_system();
    }
  }

  std::optional<store::PrecomputedPlan> precomputed;
  if (snapshot) {
    TQ_ASSIGN_OR_RETURN(precomputed,
                        store::precompute_compaction_plan(*snapshot, request, documents, &stop, clock()));
    snapshot.reset();
  }

  std::optional<store::CompactionJob> job;
  fs::path dir;
  {
    HeldStoreGuard held = shared.blocking_write_as(HolderKind::compaction());
    Store& s = *held;
    TQ_TRY(s.maintenance_gate());
    bool idle = false;
    if (!s.compaction_running_.compare_exchange_strong(idle, true)) return Nothing();

    store::PlanningContext context;
    context.documents = &documents;
    context.use_in_memory = options.use_in_memory;
    context.codebook = s.codebook_.get();
    context.vector_count = s.sidecar_.size();
    context.dictionaries = &s.dictionaries_;
    context.stop = &stop;
    context.precomputed = precomputed ? &*precomputed : nullptr;
    context.fsys = &s.file_system();
    context.deleter = &s.retired_segments_;
    auto planned = store::plan_compaction(s.dir_, s.writer_, s.key_index_, request, context);
    if (!planned.ok()) {
      s.compaction_running_.store(false);
      return make_err(s.compaction_failed(std::move(planned).error()));
    }
    if (!*planned) {
      s.compaction_running_.store(false);
      return Nothing();
    }
    job = std::move(*planned);
    dir = s.dir_;
  }

  // The running flag keeps other passes, backups and reopens away until the
  // pass ends, so the Store stays in its slot from here on.
  auto copied = store::copy_compaction_outputs(dir, nullptr, *job);
  if (!copied.ok() || job->stopped || stop.load()) {
    HeldStoreGuard held = shared.blocking_write_as(HolderKind::compaction());
    Store& s = *held;
    store::discard_compaction_outputs(dir, *job);
    s.compaction_running_.store(false);
    if (!copied.ok()) return make_err(s.compaction_failed(std::move(copied).error()));
    return Nothing();
  }

  std::optional<store::FinishedCompaction> finished;
  std::optional<store::CheckpointState> checkpoint;
  store::FileSystem* fsys = nullptr;
  {
    HeldStoreGuard held = shared.blocking_write_as(HolderKind::compaction());
    Store& s = *held;
    auto done = store::finish_compaction(s.key_index_, std::move(*job));
    job.reset();
    if (!done.ok()) {
      s.compaction_running_.store(false);
      return make_err(s.compaction_failed(std::move(done).error()));
    }
    finished = std::move(done).value();
    if (finished->codebook_changed) {
      // A new codebook changes the sidecar too: publish and apply in one
      // locked step so no search meets the new segments with the old codes.
      TQ_ASSIGN_OR_RETURN(store::PublishResult published, s.compact_locations(*finished));
      return Nothing(std::move(published));
    }
    auto captured = store::capture_checkpoint_state(s.writer_, s.key_index_);
    if (!captured.ok()) {
      s.compaction_running_.store(false);
      return make_err(s.compaction_failed(std::move(captured).error()));
    }
    checkpoint = std::move(captured).value();
    fsys = &s.file_system();
  }

  auto published = store::publish_compaction_with_snapshot(dir, *checkpoint, *finished, *fsys);
  checkpoint.reset();

  HeldStoreGuard held = shared.blocking_write_as(HolderKind::compaction());
  TQ_ASSIGN_OR_RETURN(store::PublishResult applied, held->apply_compaction_result(std::move(published)));
  return Nothing(std::move(applied));
}

}  // namespace tq::engine
