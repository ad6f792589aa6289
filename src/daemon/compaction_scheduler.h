// The daemon's compaction passes: at most one at a time, none once the
// daemon is stopping, at background priority. A pass runs either holding the
// store for its whole length (the direct form: inline on the accept loop, or
// on its own thread when the store lock is exclusive) or as the engine's
// phased pass, which takes the store only for its own short steps. Every
// finished pass saves the placement statistics, takes a tick checkpoint once
// enough was written, stamps the purge selection, keeps the record of the
// last pass and writes its log line. A fault inside a pass ends the daemon
// with code 101, so that the next start recovers the store from disk. Also
// the refresh of the storage report's forgotten-record detail and the
// checkpoint rule that the shutdown shares. Writes purge_selection.stamp and
// checkpoints in the store folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/shared_store.h"

namespace tq::daemon {

namespace fs = std::filesystem;

// The record of the last pass, for the diagnostics report.
struct LastCompactionPass {
  std::string outcome;  // "compacted", "nothing_to_do", "stopped" or "failed"
  uint64_t started_unix_ms = 0;
  uint64_t elapsed_ms = 0;
  uint64_t relocated_bytes = 0;
  uint64_t deferred_segments = 0;
  bool codebook_refit = false;
  std::optional<uint64_t> checkpoint_id;

  bool operator==(const LastCompactionPass&) const = default;
};

// TAVELQUORN_CHECKPOINT_EVERY_MB: trimmed, optional "+", digits N: N MiB
// (saturating); 32 MiB when unset or invalid; 0 switches tick checkpoints
// off.
uint64_t checkpoint_threshold_from(const std::optional<std::string>& value);
// Whether the value is a whole number equal to 0 (the shutdown's off switch).
bool checkpoint_switched_off(const std::optional<std::string>& value);

// A checkpoint when `threshold` bytes or more were written since the last
// one, the store takes writes, no failed compaction step holds checkpoints
// back, no compaction intent is pending, and the threshold is not 0. The
// store must be held for writing.
struct CheckpointAttempt {
  enum class Kind { kNotDue, kWritten, kFailed };
  Kind kind = Kind::kNotDue;
  uint64_t id = 0;
  uint64_t bytes_since = 0;
  std::string error;
};
CheckpointAttempt checkpoint_when_due(engine::Store& store, uint64_t threshold);

// purge_selection.stamp through purge_selection.stamp.tmp, flushed.
Status<std::string> write_purge_selection_stamp(const fs::path& store_dir, uint64_t now_unix_ms);
// Stamps only when the selection was due and the pass went well; a failed
// stamp is said on standard error.
void record_purge_selection(const fs::path& store_dir, uint64_t now_unix_ms, bool due, bool pass_ok);

// "[tavelquorn] compaction pass: trigger=tick started_unix_ms=<now>
// outcome=skipped_store_busy duration_ms=0".
void log_pass_skipped_store_busy(uint64_t now_unix_ms);

// Refreshes the storage report's forgotten-record detail when it is due
// (stale, never measured, or six hours old), measuring without the store
// held. One refresh at a time in the process; a second caller returns.
void log_storage_report(engine::SharedStore& shared, bool diagnostics);

class CompactionScheduler {
 public:
  enum class StartAnswer { kStarted = 0, kBusy = 1, kStopping = 2 };

  CompactionScheduler();
  ~CompactionScheduler();
  CompactionScheduler(const CompactionScheduler&) = delete;
  CompactionScheduler& operator=(const CompactionScheduler&) = delete;

  // No pass starts from now on; a running phased pass sees the flag.
  void request_stop();
  bool stopping() const { return stop_->load(); }

  // The exclusive-lock form: the store is taken without waiting (busy
  // otherwise) and held by the pass for its whole length.
  StartAnswer try_start_compaction(engine::SharedStore& shared, bool diagnostics);
  // The default form: busy only while the last pass still runs.
  StartAnswer try_start_compaction_if_idle(engine::SharedStore& shared, bool diagnostics);

  // Waits at most `bound` for the running pass, if any; false when it is
  // still running then.
  bool wait_for_running_pass(std::chrono::milliseconds bound);

  std::optional<LastCompactionPass> last_pass() const;

  // One direct pass with the store held for writing throughout (the inline
  // form runs it on the accept loop with no stop flag).
  void run_compaction_pass(engine::Store& store, bool diagnostics, const std::atomic<bool>* stop);
  // One phased pass from a plain thread that holds nothing.
  void scheduled_compaction_pass(engine::SharedStore& shared, bool diagnostics);

 private:
  struct RunningPass {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
  };
  template <typename Body>
  void start_pass_thread(Body body);

  void finish_pass(engine::Store& store, bool diagnostics, std::chrono::steady_clock::time_point started,
                   uint64_t started_unix_ms, bool purge_due, uint64_t retention_hours,
                   const EngineResult<std::optional<store::PublishResult>>& result, bool stopped, bool refresh_report);

  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::shared_ptr<RunningPass> running_;
  mutable std::mutex last_mutex_;
  std::optional<LastCompactionPass> last_;
};

}  // namespace tq::daemon
