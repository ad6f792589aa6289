/*
 * Picks which reasoning model this machine can run, finds or downloads its file, loads it on first
 * use and drops it when idle or when the tier changes. Probing builds a configuration of path,
 * tier and override; model requests and downloads each work from a copy of it. A shared
 * provisioning status links the download thread to the requests that must wait for the file. The
 * epoch counter ties a load to the configuration it began with, so a slow load can't put an
 * outdated model back in the slot. Where locks nest, the order is load, then slot, then last-used.
 */
#include "reasoning/reasoning_state.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>
#include <thread>

#include "base/settings.h"
#include "models/completion_loader.h"
#include "records/reasoning_records.h"

namespace tq::reasoning {

namespace {

using models::ProvisionFailed;
using models::ProvisionIdle;
using models::ProvisionInProgress;
using models::ProvisionReady;

// Looks at the path itself without following links, so a symlink counts as present even when its
// target is gone. A status error counts as absent.
bool exists_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// An empty result means no tier is pinned; both callers then keep the tier chosen by the hardware
// rule.
std::optional<ReasoningTier> tier_of_choice(records::ReasoningTierChoice choice) {
  switch (choice) {
    case records::ReasoningTierChoice::kOff: return ReasoningTier::Off;
    case records::ReasoningTierChoice::kMinimal: return ReasoningTier::Minimal;
    case records::ReasoningTierChoice::kDefault: return ReasoningTier::Default;
    case records::ReasoningTierChoice::kHigh: return ReasoningTier::High;
    default: return std::nullopt;
  }
}

// Used for the wording of the tier note only; the hardware rule has its own, lower thresholds.
// Zero means there is no nominal size to compare with.
uint32_t nominal_ram_gb(ReasoningTier tier) {
  switch (tier) {
    case ReasoningTier::Minimal: return 8;
    case ReasoningTier::Default: return 16;
    case ReasoningTier::High: return 32;
    case ReasoningTier::Off: break;
  }
  return 0;
}

// Model files that a download thread of this process is writing, so that a
// tier switched away and back never starts a second writer of one partial file.
struct InFlight {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};
// Never destroyed: a detached download thread releases its path when it
// ends, which may happen while the process exits.
InFlight& in_flight() {
  static InFlight* const registry = new InFlight;
  return *registry;
}

// Makes different spellings of one path compare equal, such as "models/./a" and "models/a". The
// work is purely textual apart from the current directory, so two links to one file remain
// different keys. If no absolute form can be made, the path is normalised as given.
std::filesystem::path flight_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// True means the caller now owns the download of this path and must see that it is released; false
// means another thread has it. Test and insertion happen under one lock, so two callers can't both
// win.
bool claim_download(const std::filesystem::path& path) {
  std::lock_guard lock(in_flight().mutex);
  return in_flight().paths.insert(flight_key(path)).second;
}

void release_download(const std::filesystem::path& path) {
  std::lock_guard lock(in_flight().mutex);
  in_flight().paths.erase(flight_key(path));
}

}  // namespace

HardwareFacts probe_hardware() {
  const models::HostFacts host = models::probe_host_facts();
  HardwareFacts facts;
  facts.os = host.os;
  facts.arch = host.arch;
  facts.ram_gb = host.total_memory_gib;
  // A processor count of zero is taken as one, so the tier rule and the note work with at least
  // one core.
  facts.usable_cores = host.processors == 0 ? 1 : host.processors;
  facts.dotprod = host.arm_dot_product;
  return facts;
}

// Both memory and cores must reach a row's minimum, and the rows run from the largest tier down.
// With 64 GB and 6 cores the first two rows fail on cores and the result is Minimal; with 15.5 GB
// and 8 cores it is Default.
ReasoningTier hardware_tier(double ram_gb, uint64_t usable_cores) {
  if (ram_gb >= 30.0 && usable_cores >= 8) return ReasoningTier::High;
  if (usable_cores >= 8 && ram_gb >= 15.0) return ReasoningTier::Default;
  if (usable_cores >= 4 && ram_gb >= 7.5) return ReasoningTier::Minimal;
  return ReasoningTier::Off;
}

// Five minutes after the first failure, one hour after the second, six hours from the third on.
std::chrono::seconds retry_delay(uint32_t failed_attempts) {
  if (failed_attempts <= 1) return std::chrono::seconds(300);
  if (failed_attempts == 2) return std::chrono::seconds(3600);
  return std::chrono::seconds(21600);
}

bool model_download_in_flight(const std::filesystem::path& path) {
  std::lock_guard lock(in_flight().mutex);
  return in_flight().paths.count(flight_key(path)) > 0;
}

ReasoningRunGuard& ReasoningRunGuard::operator=(ReasoningRunGuard&& other) noexcept {
  if (this != &other) {
    // The run this guard already holds is given up before the other one is taken over; otherwise
    // its busy flag would stay set and block later runs. The self-assignment test keeps a guard
    // from releasing its own run.
    clear_reasoning_busy();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Dropping the pointer after clearing the flag makes a second call do nothing, so it can't clear a
// busy flag that a later run has set.
void ReasoningRunGuard::clear_reasoning_busy() {
  if (state_) state_->busy_.store(false);
  state_.reset();
}

// The hardware facts are read from the stored options, as the parameter has been moved from by
// then. This relies on options_ being declared before hardware_ in the class.
ReasoningState::ReasoningState(ReasoningStateOptions options)
    : options_(std::move(options)), hardware_(options_.hardware ? *options_.hardware : probe_hardware()) {}

std::shared_ptr<ReasoningState> ReasoningState::probe(ReasoningStateOptions options) {
  std::shared_ptr<ReasoningState> state(new ReasoningState(std::move(options)));
  Config config;
  config.tier = hardware_tier(state->hardware_.ram_gb, state->hardware_.usable_cores);
  // Settings that can't be read, or that pin no tier, leave the automatic choice in place.
  auto settings = records::read_reasoning_settings(state->options_.data_dir);
  if (settings.ok()) {
    if (auto pinned = tier_of_choice(records::parse_reasoning_tier(settings->reasoning_tier))) {
      config.tier = *pinned;
      config.override_tier = static_cast<uint8_t>(*pinned);
    }
  }
  config.model_path = state->resolve_model_path(config.tier);
  state->status_.set(config.model_path && exists_at(*config.model_path) ? models::ProvisionState{ProvisionReady{}}
                                                                         : models::ProvisionState{ProvisionIdle{}});
  // Written without the lock because no other thread can hold this state yet.
  state->config_ = std::move(config);
  state->last_used_ = std::chrono::steady_clock::now();
  return state;
}

std::optional<std::filesystem::path> ReasoningState::catalogue_path(ReasoningTier tier) const {
  auto entry = models::catalogue_entry(tier);
  if (!entry || !options_.models_dir) return std::nullopt;
  return *options_.models_dir / std::string(entry->file_name);
}

// The environment variable wins over the client configuration, and both win over the catalogue.
// The first two ignore the tier, so with either set a tier change keeps the same file.
std::optional<std::filesystem::path> ReasoningState::resolve_model_path(ReasoningTier tier) const {
  if (auto set = base::env_bytes_now("TAVELQUORN_REASONING_MODEL_PATH")) return std::filesystem::path(*set);
  if (options_.client_config_model_path) return std::filesystem::path(*options_.client_config_model_path);
  return catalogue_path(tier);
}

// Returns a copy so that path, tier and override belong together even if a tier change follows at
// once. The lock isn't held after the return.
ReasoningState::Config ReasoningState::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

// Returns nothing when neither tier nor override changes. Pinning the tier that the automatic rule
// had already chosen does count as a change: the result then has equal old and new tiers, and the
// loaded model is still dropped.
std::optional<ReasoningState::TierChange> ReasoningState::apply_tier(std::string_view tier_text) {
  ReasoningTier tier = hardware_tier(hardware_.ram_gb, hardware_.usable_cores);
  uint8_t override_tier = kAuto;
  if (auto pinned = tier_of_choice(records::parse_reasoning_tier(tier_text))) {
    tier = *pinned;
    override_tier = static_cast<uint8_t>(*pinned);
  }
  ReasoningTier previous;
  {
    std::lock_guard lock(config_mutex_);
    if (config_.tier == tier && config_.override_tier == override_tier) return std::nullopt;
    previous = config_.tier;
  }
  const std::optional<std::filesystem::path> path = resolve_model_path(tier);
  // A download already running for the old path goes on and writes its own outcome.
  status_.set(path && exists_at(*path) ? models::ProvisionState{ProvisionReady{}}
                                       : models::ProvisionState{ProvisionIdle{}});
  {
    std::lock_guard lock(config_mutex_);
    config_ = Config{path, tier, override_tier};
  }
  {
    std::lock_guard lock(backoff_mutex_);
    // Failures of the former tier's download shouldn't delay the first attempt for the new one.
    backoff_ = RetryBackoff{};
  }
  // The epoch must move before the slot is emptied. The other way round, a load begun under the
  // old tier could fill the slot in between and its model would stay there.
  epoch_.fetch_add(1);
  // Declared outside the locked block so that the model, if this is its last owner, is freed after
  // the slot lock is released. A run still holding the handle keeps its model.
  ReasoningModelHandle dropped;
  {
    std::lock_guard lock(slot_mutex_);
    dropped = std::move(slot_);
  }
  return TierChange{previous, tier};
}

// Returns the cached model or loads it on the calling thread, which may take long. The request
// itself counts as use, even if it then fails.
Result<ReasoningModelHandle, ReasoningModelError> ReasoningState::model_or_error() {
  {
    std::lock_guard lock(last_used_mutex_);
    last_used_ = std::chrono::steady_clock::now();
  }
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_) return slot_;
  }
  // One load at a time. The slot is checked again afterwards because the thread waited for may
  // just have loaded the model.
  std::lock_guard load(load_mutex_);
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_) return slot_;
  }
  // Read before the configuration: a tier change between the two reads then makes the epoch test
  // below fail, and the model is merely not cached. In reverse order an old model could be stored
  // under the new epoch.
  const uint64_t epoch = epoch_.load();
  const Config config = this->config();
  if (!config.model_path) {
    return make_err(ReasoningModelError{
        ReasoningModelError::Kind::NotAvailable,
        "no reasoning model is configured (TAVELQUORN_REASONING_MODEL_PATH is unset, and this server has no other "
        "reasoning model configured)",
        {}});
  }
  if (!exists_at(*config.model_path)) {
    const models::ProvisionState state = status_.get();
    if (const auto* running = std::get_if<ProvisionInProgress>(&state)) {
      return make_err(ReasoningModelError{ReasoningModelError::Kind::Provisioning, running->detail, {}});
    }
    return make_err(ReasoningModelError{
        ReasoningModelError::Kind::NotAvailable,
        "no reasoning model file exists yet at " + config.model_path->string() +
            " (enable reasoning mode in the tray app to auto-provision it, or set TAVELQUORN_REASONING_MODEL_PATH "
            "to an existing file yourself)",
        {}});
  }
  if (!options_.loader) {
    return make_err(ReasoningModelError{ReasoningModelError::Kind::LoadFailed, {},
                                        models::CompletionError::load_failed("no reasoning model loader is installed")});
  }
  // Runs with only the load lock held, so status queries and eviction don't wait for a slow load.
  auto loaded = options_.loader(*config.model_path, config.tier);
  if (!loaded.ok()) return make_err(ReasoningModelError{ReasoningModelError::Kind::LoadFailed, {}, loaded.error()});
  auto handle = std::make_shared<LoadedReasoningModel>();
  handle->backend = std::move(loaded).value();
  std::lock_guard lock(slot_mutex_);
  if (slot_) return slot_;
  // An eviction or tier change during the load: the caller keeps what it
  // loaded, the slot stays empty.
  if (epoch_.load() == epoch) slot_ = handle;
  return handle;
}

// Returns true only when a model was taken out of the slot. A slot lock held elsewhere means the
// call gives up at once instead of waiting.
bool ReasoningState::unload_if_idle(std::chrono::steady_clock::duration idle_timeout, bool keep_loaded) {
  if (keep_loaded) return false;
  std::unique_lock lock(slot_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !slot_) return false;
  std::chrono::steady_clock::time_point last;
  {
    std::lock_guard used(last_used_mutex_);
    last = last_used_;
  }
  if (std::chrono::steady_clock::now() - last < idle_timeout) return false;
  epoch_.fetch_add(1);
  ReasoningModelHandle dropped = std::move(slot_);
  // Needed explicitly: locals are destroyed in reverse order, so the dropped handle goes before
  // the lock object, and the model would otherwise be freed with the slot still locked.
  lock.unlock();
  return true;
}

// Doesn't wait, so false can also mean that another thread holds the slot lock at this moment.
bool ReasoningState::is_model_loaded() const {
  std::unique_lock lock(slot_mutex_, std::try_to_lock);
  return lock.owns_lock() && slot_ != nullptr;
}

ReasoningTier ReasoningState::tier() const { return config().tier; }

std::string_view ReasoningState::tier_source() const { return config().override_tier == kAuto ? "auto" : "override"; }

// On the automatic rule with 15.5 GB and 8 cores the text is "15.50 GB RAM (< 16 GB nominal), 8
// usable cores (auto rule)".
std::string ReasoningState::tier_note() const {
  const Config config = this->config();
  if (config.override_tier != kAuto) {
    return "explicit override in reasoning_settings.json (reasoning_tier=\"" + std::string(models::tier_name(config.tier)) +
           "\")";
  }
  char ram[64];
  std::snprintf(ram, sizeof ram, "%.2f GB RAM", hardware_.ram_gb);
  std::string note = ram;
  const uint32_t nominal = nominal_ram_gb(config.tier);
  if (nominal != 0 && hardware_.ram_gb < nominal) note += " (< " + std::to_string(nominal) + " GB nominal)";
  note += ", " + std::to_string(hardware_.usable_cores) + " usable core" + (hardware_.usable_cores == 1 ? "" : "s") +
          " (auto rule)";
  return note;
}

std::optional<std::filesystem::path> ReasoningState::model_path() const { return config().model_path; }

RetryBackoff ReasoningState::retry_backoff() const {
  std::lock_guard lock(backoff_mutex_);
  return backoff_;
}

// The atomic exchange lets one caller through until its guard clears the flag; others get nothing
// and don't wait. The guard shares ownership, so the state outlives the run.
std::optional<ReasoningRunGuard> ReasoningState::try_acquire() {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) return std::nullopt;
  return ReasoningRunGuard(shared_from_this());
}

// Replaces the current job, so cancel_job reaches the newest one only. The flag must not be null,
// since cancel_job writes through it unchecked.
std::shared_ptr<ReasoningJob> ReasoningState::new_job(models::CancelFlag cancel) {
  auto job = std::make_shared<ReasoningJob>();
  job->cancel = std::move(cancel);
  std::lock_guard lock(job_mutex_);
  job_ = job;
  return job;
}

void ReasoningState::cancel_job() {
  std::lock_guard lock(job_mutex_);
  if (job_) job_->cancel->store(true);
}

// Judges by the shared status, so the final status must be set before this call. Anything but
// ready counts as a failed attempt, and the count stops at its maximum instead of wrapping to
// zero.
void ReasoningState::record_provisioning_outcome() {
  const bool ready = std::holds_alternative<ProvisionReady>(status_.get());
  std::lock_guard lock(backoff_mutex_);
  if (ready) {
    backoff_ = RetryBackoff{};
    return;
  }
  if (backoff_.failed_attempts < UINT32_MAX) ++backoff_.failed_attempts;
  backoff_.next_retry = std::chrono::steady_clock::now() + retry_delay(backoff_.failed_attempts);
}

void ReasoningState::remove_other_model_files(ReasoningTier tier) const {
  if (!options_.models_dir) return;
  models::remove_unpinned_reasoning_models(*options_.models_dir, tier);
  models::remove_retired_reasoning_models(*options_.models_dir);
}

// Returns true only when a download thread was started; false covers a file already present as
// well as a refusal or failure.
bool start_reasoning_provisioning(const std::shared_ptr<ReasoningState>& state, bool enabled) {
  if (!enabled) return false;
  const ReasoningState::Config config = state->config();
  if (!config.model_path) return false;
  const std::filesystem::path& path = *config.model_path;
  if (exists_at(path)) {
    state->status_.set(ProvisionReady{});
    {
      std::lock_guard lock(state->backoff_mutex_);
      state->backoff_ = RetryBackoff{};
    }
    // Other model files are removed only when the file in use is this tier's catalogue file, not
    // when the path was set by hand to another place.
    if (state->catalogue_path(config.tier) == path) state->remove_other_model_files(config.tier);
    return false;
  }
  const models::ProvisionState current = state->status_.get();
  if (std::holds_alternative<ProvisionInProgress>(current)) return false;
  // The waiting time applies to a failed status only. A tier change sets the status to idle or
  // ready, so its download may start at once.
  if (std::holds_alternative<ProvisionFailed>(current)) {
    const RetryBackoff backoff = state->retry_backoff();
    if (backoff.next_retry && std::chrono::steady_clock::now() < *backoff.next_retry) return false;
  }
  // Set before the thread starts, so that it can't overwrite a result the thread has already
  // reported.
  state->status_.set(ProvisionInProgress{"starting download"});
  // A download of this very file still running (its tier was switched away
  // and back) finishes the job; a second writer would corrupt its partial file.
  if (!claim_download(path)) return false;
  try {
    std::thread(run_reasoning_provisioning, state, path, config.tier).detach();
  } catch (const std::system_error& error) {
    // The thread that would have released the claim never ran, so it is released here; otherwise
    // this path could not be downloaded again in this process.
    release_download(path);
    state->status_.set(ProvisionFailed{std::string("couldn't start the reasoning model download: ") + error.what()});
    state->record_provisioning_outcome();
    return false;
  }
  return true;
}

// Expects the caller to have claimed the path. State and path are taken by value because the
// thread is detached and may outlive whoever started it.
void run_reasoning_provisioning(std::shared_ptr<ReasoningState> state, std::filesystem::path path,
                                ReasoningTier tier) {
  // Gives the claim back when the function ends, after the outcome is recorded, so no second
  // writer can start on this path before then.
  struct Release {
    const std::filesystem::path& path;
    ~Release() { release_download(path); }
  } release{path};
  // An installed provisioner replaces the built-in download entirely. Either way the result is
  // passed on through the status, which the steps below read.
  if (state->options_.provision) {
    state->options_.provision(tier, path, state->status_);
  } else {
    const ProvisionOptions download = state->options_.download;
    models::ensure_reasoning_model(tier, path, state->status_,
                                   [&download](const std::filesystem::path& model_path, models::ProvisionStatus& status,
                                               const std::vector<models::ReasoningModelSource>& sources) {
                                     provision_reasoning_model(model_path, status, sources, download);
                                   });
  }
  if (std::holds_alternative<ProvisionReady>(state->status_.get()) && state->catalogue_path(tier) == path) {
    state->remove_other_model_files(tier);
  }
  state->record_provisioning_outcome();
}

}  // namespace tq::reasoning
