// The studio program's shared state (`Studio`): the sites root, the page
// sink, the backup queue and worker fields, the project claims, the build
// task gate and the site service's token cache. One instance per process,
// shared by the page message handler, every command worker and the backup
// worker. Every map and set has a mutex of its own and no code path holds
// two of them at once. The clocks and the account's token source are seams
// handed in at creation, so tests drive time instead of sleeping. Touches
// nothing on disk itself but through the workspace's cancel marks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "http/http_transport.h"
#include "live/live_error.h"
#include "platform/worker_threads.h"
#include "studio/project_commands.h"

namespace tq::studio_app {

using Json = nlohmann::ordered_json;
using MonoTime = std::chrono::steady_clock::time_point;
// One message for the page; called from any thread.
using PageSink = std::function<void(const Json&)>;
// Every command ends with data for the page or a text for the user.
using Outcome = Result<Json, std::string>;

inline constexpr std::string_view kStudioVersion = "2.1.2";
inline constexpr std::string_view kProjectBusy = studio::kProjectBusy;
// How long the quit waits for the command workers and the backup worker.
inline constexpr std::chrono::seconds kQuitWait{5};

// What the studio takes from its surroundings; every member has a working
// default, tests replace them.
struct StudioEnvironment {
  std::filesystem::path account_folder;
  std::function<MonoTime()> monotonic_now = [] { return std::chrono::steady_clock::now(); };
  std::function<int64_t()> unix_now;
  // The hosted-site service's bearer token from the signed-in account.
  std::function<Result<std::string, live::LiveError>()> fetch_site_token;
  // Opening an address in the browser and a folder in the file manager.
  std::function<void(const std::string&)> open_in_browser;
  std::function<void(const std::filesystem::path&)> show_folder;
  // Pauses between polls of a build task and of a stopping backup.
  std::function<void(std::chrono::milliseconds)> pause;
  http::TransportSettings transport;
};

// The environment of the running program: the account folder, the wall and
// monotonic clocks, the account's Live token, xdg-open.
StudioEnvironment default_environment();

class Studio;

// Holds one claim key in `busy_projects` and gives it back when dropped.
class ProjectClaim {
 public:
  ProjectClaim(Studio* studio, std::string key) : studio_(studio), key_(std::move(key)) {}
  ProjectClaim(ProjectClaim&& other) noexcept : studio_(other.studio_), key_(std::move(other.key_)) {
    other.studio_ = nullptr;
  }
  ProjectClaim& operator=(ProjectClaim&&) = delete;
  ~ProjectClaim();

 private:
  Studio* studio_;
  std::string key_;
};

class Studio : public std::enable_shared_from_this<Studio> {
 public:
  static std::shared_ptr<Studio> create(std::filesystem::path sites_root, PageSink emit, StudioEnvironment env);

  const std::filesystem::path& sites_root() const { return sites_root_; }
  const StudioEnvironment& env() const { return env_; }
  void emit(const Json& message) const;
  // {"kind":"reply","id",...,"ok":true,"data"} or {...,"ok":false,"error"}.
  void send_reply(const Json& id, const Outcome& outcome) const;
  int64_t unix_now() const { return env_.unix_now(); }
  MonoTime monotonic_now() const { return env_.monotonic_now(); }

  // The backup queue.
  void queue_backup(std::string_view slug, bool urgent);
  void wake_backup_worker();
  // Waits for a wake or the time-out; clears the wake flag.
  void wait_for_wake(std::chrono::milliseconds limit);
  void set_backup_status(std::string code);
  void drop_from_backup_queue(std::string_view slug);

  // The command workers and the backup worker. The quit stops them and
  // waits for them up to kQuitWait through end_workers.
  platform::WorkerThreads& workers() { return workers_; }
  // The names of the workers still running when the wait ended.
  std::vector<std::string> end_workers() { return workers_.stop_and_wait(kQuitWait); }

  // Claims.
  Result<ProjectClaim, std::string> claim_project(std::string key);
  // Tries up to `tries` times, 100 ms apart.
  Result<ProjectClaim, std::string> claim_project_waiting(const std::string& key, int tries);
  bool is_claimed(const std::string& key) const;

  // Asks a running backup of the slug to stop and waits for it, at most 30
  // polls 100 ms apart.
  void cancel_backup_and_wait(std::string_view slug);
  void finish_pending_renames(std::string_view slug);

  // The fields the backup worker and the commands share.
  template <typename T>
  struct Guarded {
    mutable std::mutex mutex;
    T value{};
    T copy() const {
      std::lock_guard lock(mutex);
      return value;
    }
  };
  Guarded<std::map<std::string, MonoTime>> backup_queue;
  Guarded<std::map<std::string, MonoTime>> backup_last_run;
  // Projects whose last run found nothing to save and no backup to match:
  // in step, yet due again at every pass, so their first files are saved
  // as soon as they exist.
  Guarded<std::set<std::string>> backup_nothing_yet;
  Guarded<std::set<std::string>> backup_held;
  Guarded<std::set<std::string>> backup_confirmed;
  Guarded<std::optional<std::string>> running_backup;
  struct StatusCode {
    std::string code = "idle";
    uint64_t last_ok = 0;
    // Why the last pass could not save everything; empty after a clean one.
    std::string problem;
  };
  Guarded<StatusCode> backup_status;
  Guarded<std::optional<MonoTime>> index_step_at;
  std::atomic<bool> task_running{false};
  // The site token and the monotonic start of the call that fetched it.
  Guarded<std::optional<std::pair<std::string, MonoTime>>> site_token_cache;

 private:
  friend class ProjectClaim;
  Studio(std::filesystem::path sites_root, PageSink emit, StudioEnvironment env);
  void release_claim(const std::string& key);

  const std::filesystem::path sites_root_;
  const PageSink emit_;
  const StudioEnvironment env_;
  Guarded<std::set<std::string>> busy_projects_;
  std::mutex wake_mutex_;
  std::condition_variable wake_signal_;
  bool wake_ = false;
  platform::WorkerThreads workers_;
};

// The slug's folder under the sites root, or the refusal "\"<slug>\" is
// not a valid site name".
Result<std::filesystem::path, std::string> project_folder(const Studio& studio, std::string_view slug);

}  // namespace tq::studio_app
