// `ReasoningState`: the daemon's one record of its reasoning model. It holds
// the hardware facts and the tier they allow (or the tier the user pinned in
// reasoning_settings.json), the model file of the tier and whether it is
// present, downloading or failed, the loaded model and when it was last
// used, the job whose cancel flag the model watches, and the run slot that
// lets one reasoning pass run at a time. Shared through a reference-counted
// handle; each group of fields has its own mutex and no operation holds two
// at once, except the model load, which holds the load lock across the load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "models/completion_backend.h"
#include "models/completion_error.h"
#include "models/reasoning_catalogue.h"
#include "reasoning/provisioning.h"

namespace tq::reasoning {

using models::ReasoningTier;

struct HardwareFacts {
  std::optional<std::string> chip;  // never known on this platform
  std::string os;
  std::string arch;
  double ram_gb = 0;  // total memory / 2^30; 0 when it cannot be read
  uint64_t usable_cores = 1;
  bool dotprod = false;
  std::optional<bool> i8mm;  // never known on this platform
};
HardwareFacts probe_hardware();

// 3 from 30 GB and 8 cores, 2 from 15 GB and 8 cores, 1 from 7.5 GB and 4
// cores, else 0.
ReasoningTier hardware_tier(double ram_gb, uint64_t usable_cores);

// The loaded reasoning model behind its mutex; a pass holds the mutex for
// its whole run. Dropping the slot's handle never stops a pass that holds
// its own copy.
struct LoadedReasoningModel {
  std::mutex mutex;
  std::unique_ptr<models::CompletionBackend> backend;
};
using ReasoningModelHandle = std::shared_ptr<LoadedReasoningModel>;

using ReasoningModelLoader = std::function<Result<std::unique_ptr<models::CompletionBackend>, models::CompletionError>(
    const std::filesystem::path& path, ReasoningTier tier)>;
// Makes the tier's model file available at the path, writing the status.
using TierProvisioner =
    std::function<void(ReasoningTier tier, const std::filesystem::path& path, models::ProvisionStatus& status)>;

struct ReasoningModelError {
  enum class Kind : uint8_t { NotAvailable, Provisioning, LoadFailed };
  Kind kind = Kind::NotAvailable;
  std::string message;                // NotAvailable: the sentence; Provisioning: the progress text
  models::CompletionError load_error;  // LoadFailed
};

// The cancel flag of one pass's model calls.
struct ReasoningJob {
  models::CancelFlag cancel = models::make_cancel_flag();
};

class ReasoningState;

// The claimed run slot; releasing it (or dropping it, on every path) frees
// the slot.
class ReasoningRunGuard {
 public:
  explicit ReasoningRunGuard(std::shared_ptr<ReasoningState> state) : state_(std::move(state)) {}
  ReasoningRunGuard(ReasoningRunGuard&& other) noexcept = default;
  ReasoningRunGuard& operator=(ReasoningRunGuard&& other) noexcept;
  ReasoningRunGuard(const ReasoningRunGuard&) = delete;
  ReasoningRunGuard& operator=(const ReasoningRunGuard&) = delete;
  ~ReasoningRunGuard() { clear_reasoning_busy(); }
  void clear_reasoning_busy();

 private:
  std::shared_ptr<ReasoningState> state_;
};

struct ReasoningStateOptions {
  std::filesystem::path data_dir;  // holds reasoning_settings.json
  // The "models" folder beside the default data directory; none when unknown.
  std::optional<std::filesystem::path> models_dir;
  // TAVELQUORN_REASONING_MODEL_PATH as the AI client's configuration gives it,
  // used when the environment does not set it.
  std::optional<std::string> client_config_model_path;
  ReasoningModelLoader loader;
  // Empty: the catalogue's sources of the tier through provision_reasoning_model.
  TierProvisioner provision;
  ProvisionOptions download;
  // Empty: probed from this machine.
  std::optional<HardwareFacts> hardware;
};

struct RetryBackoff {
  std::optional<std::chrono::steady_clock::time_point> next_retry;
  uint32_t failed_attempts = 0;
};

// The wait before the next automatic attempt after `failed_attempts`
// failures in a row: 5 minutes, 1 hour, then 6 hours.
std::chrono::seconds retry_delay(uint32_t failed_attempts);

class ReasoningState : public std::enable_shared_from_this<ReasoningState> {
 public:
  static std::shared_ptr<ReasoningState> probe(ReasoningStateOptions options);

  struct TierChange {
    ReasoningTier previous;
    ReasoningTier current;
  };
  // A settings word ("auto", a tier name; anything else counts as auto);
  // none when neither the tier nor its source changed.
  std::optional<TierChange> apply_tier(std::string_view tier_text);

  // The loaded model, loading it on first use.
  Result<ReasoningModelHandle, ReasoningModelError> model_or_error();
  bool unload_if_idle(std::chrono::steady_clock::duration idle_timeout, bool keep_loaded);
  // Never waits: false while the slot's mutex is held elsewhere.
  bool is_model_loaded() const;

  ReasoningTier tier() const;
  std::string_view tier_source() const;  // "auto" or "override"
  std::string tier_note() const;
  std::optional<std::filesystem::path> model_path() const;
  models::ProvisionState status() const { return status_.get(); }
  models::ProvisionStatus& provision_status() { return status_; }
  const HardwareFacts& hardware() const { return hardware_; }
  uint64_t epoch() const { return epoch_.load(); }
  RetryBackoff retry_backoff() const;

  std::optional<ReasoningRunGuard> try_acquire();
  // Makes `cancel` the flag of the running pass (the one cancel_job sets).
  std::shared_ptr<ReasoningJob> new_job(models::CancelFlag cancel = models::make_cancel_flag());
  void cancel_job();

  // Updates the backoff from the status a provisioning run left.
  void record_provisioning_outcome();

 private:
  friend class ReasoningRunGuard;
  friend bool start_reasoning_provisioning(const std::shared_ptr<ReasoningState>& state, bool enabled);
  friend void run_reasoning_provisioning(std::shared_ptr<ReasoningState> state, std::filesystem::path path,
                                         ReasoningTier tier);
  explicit ReasoningState(ReasoningStateOptions options);

  struct Config {
    std::optional<std::filesystem::path> model_path;
    ReasoningTier tier = ReasoningTier::Off;
    uint8_t override_tier = kAuto;  // a tier value, or kAuto
  };
  static constexpr uint8_t kAuto = 255;

  std::optional<std::filesystem::path> resolve_model_path(ReasoningTier tier) const;
  std::optional<std::filesystem::path> catalogue_path(ReasoningTier tier) const;
  void remove_other_model_files(ReasoningTier tier) const;
  Config config() const;

  const ReasoningStateOptions options_;
  const HardwareFacts hardware_;

  mutable std::mutex slot_mutex_;
  ReasoningModelHandle slot_;
  mutable std::mutex last_used_mutex_;
  std::chrono::steady_clock::time_point last_used_;
  models::ProvisionStatus status_;
  mutable std::mutex backoff_mutex_;
  RetryBackoff backoff_;
  mutable std::mutex job_mutex_;
  std::shared_ptr<ReasoningJob> job_;
  std::atomic<uint64_t> epoch_{0};
  mutable std::mutex config_mutex_;
  Config config_;
  std::mutex load_mutex_;
  std::atomic<bool> busy_{false};
};

// Starts the download of a missing model file on a background thread when
// reasoning is enabled, no download runs for that file and no backoff is
// pending; marks a present file Ready (and clears out the other tiers' and
// retired files beside a catalogue file). True when a download started.
bool start_reasoning_provisioning(const std::shared_ptr<ReasoningState>& state, bool enabled);
// The body of the download thread.
void run_reasoning_provisioning(std::shared_ptr<ReasoningState> state, std::filesystem::path path,
                                ReasoningTier tier);

// Whether a download of this model file is running in this process.
bool model_download_in_flight(const std::filesystem::path& path);

}  // namespace tq::reasoning
