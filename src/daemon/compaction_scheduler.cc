/*
 * Runs compaction passes over the store in two forms that share one epilogue. The direct form
 * works on a store already held for writing; the phased form copies its inputs under a short read
 * guard, lets the engine take the store as it needs, then takes a write hold for the epilogue.
 * Threaded passes are detached, and a shared RunningPass object stands in for a join. The epilogue
 * saves placement statistics, tries a checkpoint, stamps the purge selection and records the
 * outcome, in that order. An exception escaping a threaded pass ends the process.
 */
#include "daemon/compaction_scheduler.h"

#include <cstdlib>
#include <exception>
#include <thread>

#include "base/atomic_file.h"
#include "base/settings.h"
#include "base/time.h"
#include "local_state/daemon_log.h"
#include "daemon/exit_ledger.h"
#include "engine/record_documents.h"
#include "engine/store_settings.h"
#include "store/compaction_settings.h"
#include "store/placement_plan.h"
#include "store/placement_settings.h"
#include "store/storage_report.h"
#include "vector/training_vectors.h"

namespace tq::daemon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kDefaultCheckpointBytes = 33'554'432;  // 32 MiB
// Largest MiB count that still fits 64 bits once shifted left by 20: (2^44 - 1) * 2^20 = 2^64 -
// 2^20. One more would wrap to 0, which reads as "checkpoints off".
constexpr uint64_t kLargestMebibytes = (uint64_t{1} << 44) - 1;
constexpr uint64_t kForgottenRetentionMs = 2'592'000'000;  // 30 days
constexpr uint64_t kHourMs = 3'600'000;

// Shared by the whole process, not kept per scheduler or per store, so a refresh of one store also
// turns away a refresh of another.
std::atomic<bool> storage_report_busy{false};

uint64_t elapsed_ms(Clock::time_point since) {
  // The steady clock never runs backwards, so the difference cannot go negative before the
  // unsigned cast. Part milliseconds are cut off: 1999 microseconds give 1.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A fault inside a pass leaves the store in a state only a fresh open can
// trust: the daemon ends, and its next start recovers from disk.
[[noreturn]] void end_after_pass_fault(const std::string& what) {
  // The fault is counted before the log line and the exit, since nothing after _Exit runs. _Exit
  // also skips destructors and atexit handlers, so no cleanup code touches the in-memory store on
  // the way out.
  ledger_record_panic();
  log_line("compaction pass panicked; exiting so the next start recovers the store from disk (" + what + ")");
  std::_Exit(101);
}

struct PassFigures {
  uint64_t sealed = 0, selected = 0, relocated = 0, relocated_bytes = 0, deferred = 0;
  uint64_t hot_relocated = 0, cold_relocated = 0, hot_bytes = 0, cold_bytes = 0;
  bool codebook_refit = false, vectors_collected = false;
};

// The engine's published result in the pass line's terms: the segments it
// retired (sealed), those it chose including any it had to leave in place
// (selected), the records and bytes it moved, the segments deferred to a
// later pass, and whether a codebook refit was tried and took effect.
PassFigures figures_of(const store::PublishResult& published) {
  PassFigures f;
  f.sealed = published.retired_inputs.size();
  // Segments left in place count as selected but not as sealed: 3 retired and 1 left in place give
  // sealed=3 and selected=4.
  f.selected = published.retired_inputs.size() + published.left_in_place.size();
  f.relocated = published.records_relocated;
  f.relocated_bytes = published.bytes_relocated;
  f.deferred = published.deferred.size();
  f.codebook_refit = published.codebook_changed;
  f.vectors_collected = published.refit_attempted;
  for (const store::OutputMeasurement& out : published.outputs) {
    // Any output class other than cold is added to the hot figures, so a new class would be
    // counted as hot until it gets a branch here.
    if (out.output_class == store::OutputClass::kCold) {
      f.cold_relocated += out.records_moved;
      f.cold_bytes += out.bytes_moved;
    } else {
      f.hot_relocated += out.records_moved;
      f.hot_bytes += out.bytes_moved;
    }
  }
  return f;
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

// The phased pass leaves its figures in the store's report cache, and
// taking them empties the cache: the report is kept as the store's last one
// (what diagnostics shows) unless a newer one is already there.
void install_fresh_storage_report(engine::SharedStore& shared, bool diagnostics) {
  std::optional<store::StorageReport> fresh;
  {
    // The read guard ends with this block, so the write hold below is not requested while this
    // thread still reads. A newer report may be stored in between, which is why the last step
    // keeps this one only if it is newer.
    engine::StoreReadGuard guard = shared.blocking_lock();
    auto report = guard->storage_report();
    if (!report.ok()) {
      diag_line(diagnostics, "storage report failed: " + report.error().to_string());
      return;
    }
    fresh = std::move(report).value();
  }
  if (!fresh) return;
  engine::HeldStoreGuard held = shared.blocking_write_as(engine::HolderKind::compaction());
  held->storage_reports().keep_requested_if_newer(std::move(*fresh));
}

}  // namespace

uint64_t checkpoint_threshold_from(const std::optional<std::string>& value) {
  std::optional<uint64_t> mb = base::parse_count(value);
  if (!mb) return kDefaultCheckpointBytes;
  // Saturates instead of shifting. UINT64_MAX is a threshold that byte counts do not reach in
  // practice, whereas 0 would mean off. Within range, "8" becomes 8 << 20 = 8388608.
  if (*mb > kLargestMebibytes) return UINT64_MAX;
  return *mb << 20;
}

bool checkpoint_switched_off(const std::optional<std::string>& value) {
  std::optional<uint64_t> mb = base::parse_count(value);
  // Unset or unreadable text is not "off": it gives false here, and checkpoint_threshold_from
  // turns the same text into the default.
  return mb && *mb == 0;
}

CheckpointAttempt checkpoint_when_due(engine::Store& store, uint64_t threshold) {
  CheckpointAttempt attempt;
  const engine::StoreProperties properties = store.properties();
  attempt.bytes_since = properties.bytes_since_checkpoint;
  // The comparison is strict, so reaching the threshold exactly is enough to be due. bytes_since
  // is already filled in, so the caller gets it even when no checkpoint is tried.
  if (threshold == 0 || properties.poison || properties.checkpoints_held_back || attempt.bytes_since < threshold)
    return attempt;
  auto written = store.write_checkpoint();
  if (!written.ok()) {
    attempt.kind = CheckpointAttempt::Kind::kFailed;
    attempt.error = written.error().to_string();
    return attempt;
  }
  // A call that succeeds may still have written nothing; the attempt then stays kNotDue, and
  // finish_pass logs neither a checkpoint nor a failure.
  if (!written.value()) return attempt;
  attempt.kind = CheckpointAttempt::Kind::kWritten;
  attempt.id = written.value()->id;
  return attempt;
}

Status<std::string> write_purge_selection_stamp(const fs::path& store_dir, uint64_t now_unix_ms) {
  auto written = base::write_file_atomic(store_dir / store::kPurgeSelectionStampName, std::to_string(now_unix_ms));
  if (!written.ok()) return make_err(written.error().message());
  return {};
}

void record_purge_selection(const fs::path& store_dir, uint64_t now_unix_ms, bool due, bool pass_ok) {
  // After a failed or stopped pass the old stamp stays as it was, so the folder does not claim a
  // purge selection that may not have been carried through.
  if (!due || !pass_ok) return;
  auto written = write_purge_selection_stamp(store_dir, now_unix_ms);
  if (!written.ok()) log_line("could not record the purge selection stamp: " + written.error());
}

void log_pass_skipped_store_busy(uint64_t now_unix_ms) {
  log_line("compaction pass: trigger=tick started_unix_ms=" + std::to_string(now_unix_ms) +
           " outcome=skipped_store_busy duration_ms=0");
}

void log_storage_report(engine::SharedStore& shared, bool diagnostics) {
  // exchange returns the old value, so only the caller that turns false into true goes on. The
  // Clear object must come after this line: built earlier, it would reset the flag of the refresh
  // still running when a second caller leaves.
  if (storage_report_busy.exchange(true)) return;
  struct Clear {
    ~Clear() { storage_report_busy.store(false); }
  } clear;

  const uint64_t now = base::now_unix_ms();
  engine::ForgottenPlaces places;
  {
    engine::StoreReadGuard guard = shared.blocking_lock();
    if (guard->environment().settings.storage_report_disabled) return;
    if (!guard->storage_reports().tombstone_detail_due(now)) return;
    // The places are taken out under the read guard and measured after it ends; the result goes
    // back under a separate write hold. The store can change meanwhile, so the detail describes
    // the moment of this call.
    places = guard->forgotten_places();
  }
  const Clock::time_point started = Clock::now();
  store::TombstoneDetail detail = engine::measure_forgotten_places(places, now);
  const auto took = Clock::now() - started;
  {
    engine::HeldStoreGuard held = shared.blocking_write_as(engine::HolderKind::compaction());
    held->storage_reports().keep_tombstone_detail(std::move(detail));
  }
  diag_line(diagnostics, "tombstone detail measured in " + compact_duration(took));
}

CompactionScheduler::CompactionScheduler() = default;

// The pass thread is detached and uses this object's members, so destruction has to wait for it,
// without a time limit. The stop flag is not raised here: without an earlier request_stop the wait
// can last as long as the pass. The pointer is copied first so that mutex_ is not held while
// waiting.
CompactionScheduler::~CompactionScheduler() {
  std::shared_ptr<RunningPass> running;
  {
    std::lock_guard lock(mutex_);
    running = running_;
  }
  if (!running) return;
  std::unique_lock lock(running->mutex);
  running->ended.wait(lock, [&] { return running->finished; });
}

void CompactionScheduler::request_stop() { stop_->store(true); }

template <typename Body>
void CompactionScheduler::start_pass_thread(Body body) {
  auto running = std::make_shared<RunningPass>();
  {
    std::lock_guard lock(mutex_);
    // Published before the thread exists, so a caller that waits right after starting a pass finds
    // this one and not its predecessor.
    running_ = running;
  }
  // The thread owns its own reference to the RunningPass. A waiting destructor may return as soon
  // as finished is true, so the later notify_all must not depend on the scheduler still being
  // alive.
  std::thread([running, body = std::move(body)]() mutable {
    try {
      BackgroundPriority background;
      body();
    } catch (const std::exception& e) {
      end_after_pass_fault(e.what());
    } catch (...) {
      end_after_pass_fault("an exception of unknown type");
    }
    {
      // Reached only when the body returned normally, because both handlers end the process.
      // Setting the flag under the mutex keeps a waiter from missing the wake-up between its check
      // and its sleep.
      std::lock_guard lock(running->mutex);
      running->finished = true;
    }
    running->ended.notify_all();
  }).detach();
}

CompactionScheduler::StartAnswer CompactionScheduler::try_start_compaction(engine::SharedStore& shared,
                                                                           bool diagnostics) {
  if (stopping()) return StartAnswer::kStopping;
  // Taken on the caller's thread, so the busy answer is known at once, and the hold then moves to
  // the pass with no gap in which another holder could step in.
  engine::StoreWriteGuard guard = shared.try_lock_store();
  if (!guard) return StartAnswer::kBusy;
  auto held = std::make_shared<engine::HeldStoreGuard>(shared.hold_as(std::move(guard), engine::HolderKind::compaction()));
  start_pass_thread([this, held, diagnostics]() mutable {
    run_compaction_pass(held->store(), diagnostics, stop_.get());
    // Drops the pass's share of the hold before the pass is marked finished, so a caller that
    // started the pass and waited for it does not find the store still held by it.
    held.reset();
  });
  return StartAnswer::kStarted;
}

CompactionScheduler::StartAnswer CompactionScheduler::try_start_compaction_if_idle(engine::SharedStore& shared,
                                                                                   bool diagnostics) {
  if (stopping()) return StartAnswer::kStopping;
  {
    std::lock_guard lock(mutex_);
    // running_ is not cleared when a pass ends, so the finished flag tells idle from busy, not the
    // pointer.
    if (running_) {
      std::lock_guard pass(running_->mutex);
      if (!running_->finished) return StartAnswer::kBusy;
    }
  }
  // The store is captured by reference and used until the pass ends, so it must outlive the pass.
  start_pass_thread([this, &shared, diagnostics] { scheduled_compaction_pass(shared, diagnostics); });
  return StartAnswer::kStarted;
}

bool CompactionScheduler::wait_for_running_pass(std::chrono::milliseconds bound) {
  std::shared_ptr<RunningPass> running;
  {
    std::lock_guard lock(mutex_);
    running = running_;
  }
  if (!running) return true;
  std::unique_lock lock(running->mutex);
  // Returns the predicate's value at the time limit, so a pass that finishes right at the bound
  // still counts as ended.
  return running->ended.wait_for(lock, bound, [&] { return running->finished; });
}

std::optional<LastCompactionPass> CompactionScheduler::last_pass() const {
  std::lock_guard lock(last_mutex_);
  return last_;
}

void CompactionScheduler::run_compaction_pass(engine::Store& store, bool diagnostics, const std::atomic<bool>* stop) {
  const Clock::time_point started = Clock::now();
  const uint64_t started_unix_ms = base::now_unix_ms();
  // A reference is enough here because the store stays held for the whole pass; the phased form
  // has to copy the settings.
  const engine::StoreSettings& kept = store.environment().settings;
  const store::CompactionSettings settings =
      store::compaction_settings(store.dir(), started_unix_ms, kept.max_relocated_bytes, store.file_system());
  const uint64_t retention_ms = kept.connector_retention_ms;

  std::optional<store::PlacementPlan> plan;
  const store::PlacementSettings& placement = kept.placement;
  if (placement.enabled) {
    EngineResult<store::PlacementPlan> built = store.placement_plan(placement, started_unix_ms);
    if (built.ok()) {
      plan = std::move(built).value();
    } else {
      // A plan that cannot be built does not fail the pass: it goes on with a null placement_plan.
      diag_line(diagnostics, "failed to build placement plan: " + built.error().to_string());
    }
  }
  engine::CompactionRequest request;
  request.refit = vector::refit_options_for(store.properties().embedding_dim);
  request.memory_retention_ms = kForgottenRetentionMs;
  request.connector_retention_ms = retention_ms;
  request.limits = settings;
  // Points into the local optional, so plan must stay alive and unmoved until run_compaction
  // returns.
  request.placement_plan = plan ? &*plan : nullptr;
  request.refit_from_sidecar = true;
  EngineResult<engine::CompactionOutcome> outcome = store.run_compaction(request);
  // Reduces the engine's outcome to the published part, or its error, so that both forms hand
  // finish_pass the same type.
  EngineResult<std::optional<store::PublishResult>> result =
      outcome.ok() ? EngineResult<std::optional<store::PublishResult>>(std::move(outcome.value().published))
                   : EngineResult<std::optional<store::PublishResult>>(make_err(std::move(outcome).error()));
  // The stop flag is read only now, so in this form it affects the purge stamp and the reported
  // outcome but does not cut the work short. A null pointer means not stopped. Retention is cut to
  // whole hours: 5400000 ms is reported as 1.
  finish_pass(store, diagnostics, started, started_unix_ms, settings.selective != 0, retention_ms / kHourMs, result,
              stop && stop->load(), true);
}

void CompactionScheduler::scheduled_compaction_pass(engine::SharedStore& shared, bool diagnostics) {
  const Clock::time_point started = Clock::now();
  const uint64_t started_unix_ms = base::now_unix_ms();
  fs::path dir;
  store::FileSystem* files = nullptr;
  uint16_t width = 0;
  engine::StoreSettings kept;
  {
    // What the pass needs later is copied out here, except the file system, which stays a pointer
    // into the store's own object and is used after the guard ends.
    engine::StoreReadGuard guard = shared.blocking_lock();
    dir = guard->dir();
    files = &guard->file_system();
    width = guard->properties().embedding_dim;
    kept = guard->environment().settings;
  }
  engine::CompactionPassOptions options;
  options.refit = vector::refit_options_for(width);
  options.connector_retention_on = true;
  options.connector_retention_ms = kept.connector_retention_ms;
  if (kept.placement.enabled) options.placement = kept.placement;
  options.settings = store::compaction_settings(dir, started_unix_ms, kept.max_relocated_bytes, *files);
  options.forgotten_retention_ms = kForgottenRetentionMs;
  options.use_in_memory = true;
  EngineResult<std::optional<store::PublishResult>> result = engine::Store::compaction_pass(shared, options, *stop_);
  {
    // The hold covers the epilogue alone and must end before the two report steps below, which
    // take the store themselves.
    engine::HeldStoreGuard held = shared.blocking_write_as(engine::HolderKind::compaction());
    finish_pass(*held, diagnostics, started, started_unix_ms, options.settings->selective != 0,
                options.connector_retention_ms / kHourMs, result, stop_->load(), false);
  }
  install_fresh_storage_report(shared, diagnostics);
  log_storage_report(shared, diagnostics);
}

// Common end of both forms; the store must be held for writing, as the checkpoint needs it. It
// runs after failed and stopped passes too, and a failed side step is only logged, so the outcome
// is still recorded.
void CompactionScheduler::finish_pass(engine::Store& store, bool diagnostics, Clock::time_point started,
                                      uint64_t started_unix_ms, bool purge_due, uint64_t retention_hours,
                                      const EngineResult<std::optional<store::PublishResult>>& result, bool stopped,
                                      bool refresh_report) {
  if (auto saved = store.save_placement_stats(); !saved.ok())
    diag_line(diagnostics, "failed to write placement snapshot: " + saved.error().text());

  // The environment is read again at each pass, not kept from start-up.
  const CheckpointAttempt checkpoint =
      checkpoint_when_due(store, checkpoint_threshold_from(base::env_text_now("TAVELQUORN_CHECKPOINT_EVERY_MB")));
  if (checkpoint.kind == CheckpointAttempt::Kind::kWritten) {
    diag_line(diagnostics, "checkpoint: id=" + std::to_string(checkpoint.id) +
                               " bytes_since=" + std::to_string(checkpoint.bytes_since));
  } else if (checkpoint.kind == CheckpointAttempt::Kind::kFailed) {
    diag_line(diagnostics, "tick checkpoint failed: " + checkpoint.error);
  }

  // Measured after the placement snapshot and the checkpoint, so the reported duration includes
  // both, but not the storage report requested further down.
  const uint64_t elapsed = elapsed_ms(started);
  record_purge_selection(store.dir(), base::now_unix_ms(), purge_due, result.ok() && !stopped);

  LastCompactionPass last;
  last.started_unix_ms = started_unix_ms;
  last.elapsed_ms = elapsed;
  std::string outcome_word;
  std::string detail;
  const std::string retention = "purge_checked=" + bool_text(purge_due) +
                                " connector_retention_hours=" + std::to_string(retention_hours);
  std::optional<PassFigures> figures;
  if (!result.ok()) {
    outcome_word = last.outcome = "failed";
    detail = "error=\"" + result.error().to_string() + "\"";
  } else if (!result.value()) {
    if (stopped) {
      outcome_word = "stopped_for_shutdown";
      last.outcome = "stopped";
    } else {
      outcome_word = last.outcome = "nothing_to_do";
      detail = retention;
    }
  } else {
    outcome_word = last.outcome = "compacted";
    figures = figures_of(*result.value());
    last.relocated_bytes = figures->relocated_bytes;
    last.deferred_segments = figures->deferred;
    last.codebook_refit = figures->codebook_refit;
    // This is the checkpoint belonging to the published result, not the one checkpoint_when_due
    // may have written above.
    last.checkpoint_id = result.value()->checkpoint.id;
    detail = retention + " sealed=" + std::to_string(figures->sealed) + " selected=" + std::to_string(figures->selected) +
             " relocated=" + std::to_string(figures->relocated) +
             " relocated_bytes=" + std::to_string(figures->relocated_bytes) +
             " deferred=" + std::to_string(figures->deferred) + " codebook_refit=" + bool_text(figures->codebook_refit) +
             " vectors_collected=" + bool_text(figures->vectors_collected);
  }
  {
    // The record is swapped in whole under its own mutex, so last_pass never sees a half-filled
    // one and does not contend with starting or waiting for a pass.
    std::lock_guard lock(last_mutex_);
    last_ = last;
  }
  // Only the direct form asks here; the phased form fetches its report after the hold has ended.
  if (refresh_report) {
    if (auto requested = store.request_storage_report(); !requested.ok())
      diag_line(diagnostics, "storage report failed: " + requested.error().to_string());
  }
  log_line("compaction pass: trigger=tick started_unix_ms=" + std::to_string(started_unix_ms) +
           " outcome=" + outcome_word + " duration_ms=" + std::to_string(elapsed) + " " + detail);
  if (figures) {
    diag_line(diagnostics, "automatic compaction: hot_relocated=" + std::to_string(figures->hot_relocated) +
                               " cold_relocated=" + std::to_string(figures->cold_relocated) +
                               " hot_relocated_bytes=" + std::to_string(figures->hot_bytes) +
                               " cold_relocated_bytes=" + std::to_string(figures->cold_bytes) + " selection " +
                               std::to_string(figures->selected) + " segment(s)");
  }
}

}  // namespace tq::daemon
