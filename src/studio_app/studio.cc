/*
 * Keeps the state that the page handler, the command workers and the backup worker share, and
 * connects it to the running system. Commands queue backups and wake the worker, which sleeps in
 * wait_for_wake, while claims keep two holders from using the same key at once. A claim is an
 * entry in one guarded set, removed when its ProjectClaim is destroyed. Functions that touch
 * several guarded fields release each mutex before taking the next, so no lock order is needed.
 */
#include "studio_app/studio.h"

#include <thread>

#include "account/account.h"
#include "account/service_requests.h"
#include "account_pages/browser_open.h"
#include "local_state/well_known_paths.h"
#include "live/live_client.h"
#include "live/live_settings.h"
#include "studio/backup_runs.h"
#include "studio/backup_walks.h"
#include "studio/project_names.h"
#include "studio/project_paths.h"

namespace tq::studio_app {
namespace {

// The account's Live token, asked of the account service for this device.
Result<std::string, live::AccountTokenError> account_live_token(const std::filesystem::path& folder) {
  using Stage = live::AccountTokenError::Stage;
  // The three steps fail with different stages, so the receiver can tell an account that will not
  // open from one that is not signed in and from a failed fetch.
  auto opened = account::Account::open(folder);
  if (!opened.ok()) return make_err(live::AccountTokenError{Stage::kOpen, opened.error().display()});
  account::Account& account = *opened;
  if (!account.require_account_id().ok()) return make_err(live::AccountTokenError{Stage::kNotSignedIn, ""});
  auto token = account::fetch_live_token(account);
  if (!token.ok()) return make_err(live::AccountTokenError{Stage::kFetch, token.error().display()});
  return std::move(token).value();
}

}  // namespace

StudioEnvironment default_environment() {
  StudioEnvironment env;
  env.account_folder = daemon::account_dir();
  env.unix_now = [] { return studio::unix_seconds(std::chrono::system_clock::now()); };
  // The lambda below outlives this function, so it captures its own copy of the folder.
  const std::filesystem::path folder = env.account_folder;
  env.fetch_site_token = [folder]() -> Result<std::string, live::LiveError> {
    live::LiveClientOptions options;
    options.account_folder = folder;
    options.account_tokens = account_live_token;
    const live::LiveClient client(std::move(options));
    return client.sign_in(live::LiveConfig{"", "", true});
  };
  env.open_in_browser = [](const std::string& url) { (void)account_pages::open_in_browser(url); };
  env.show_folder = [](const std::filesystem::path& folder) { account_pages::show_in_explorer(folder); };
  env.pause = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  return env;
}

// A moved-from claim has a null studio_ and releases nothing, so each key is given back once. The
// pointer is a plain one, so the Studio must outlive its claims.
ProjectClaim::~ProjectClaim() {
  if (studio_) studio_->release_claim(key_);
}

Studio::Studio(std::filesystem::path sites_root, PageSink emit, StudioEnvironment env)
    : sites_root_(std::move(sites_root)), emit_(std::move(emit)), env_(std::move(env)) {}

// The constructor is private, which std::make_shared cannot reach, hence the plain new.
std::shared_ptr<Studio> Studio::create(std::filesystem::path sites_root, PageSink emit, StudioEnvironment env) {
  return std::shared_ptr<Studio>(new Studio(std::move(sites_root), std::move(emit), std::move(env)));
}

void Studio::emit(const Json& message) const {
  if (emit_) emit_(message);
}

void Studio::send_reply(const Json& id, const Outcome& outcome) const {
  Json reply = Json::object();
  reply["kind"] = "reply";
  reply["id"] = id;
  reply["ok"] = outcome.ok();
  if (outcome.ok()) {
    reply["data"] = outcome.value();
  } else {
    reply["error"] = outcome.error();
  }
  emit(reply);
}

void Studio::queue_backup(std::string_view slug, bool urgent) {
  if (slug.empty()) return;
  const std::string key(slug);
  {
    std::lock_guard lock(backup_queue.mutex);
    // Queuing a slug again overwrites its time, so the entry holds the moment of the latest
    // request.
    backup_queue.value[key] = monotonic_now();
  }
  // An urgent request confirms only a backup that was being held; for other projects it does no
  // more than queue and wake.
  if (urgent) {
    bool was_held = false;
    {
      std::lock_guard lock(backup_held.mutex);
      was_held = backup_held.value.erase(key) > 0;
    }
    if (was_held) {
      std::lock_guard lock(backup_confirmed.mutex);
      backup_confirmed.value.insert(key);
    }
  }
  // Woken last, so the worker finds the queue and the confirmation already in place.
  wake_backup_worker();
}

void Studio::wake_backup_worker() {
  {
    std::lock_guard lock(wake_mutex_);
    // The flag remembers a wake that arrives while the worker is not waiting; the signal alone
    // would be lost.
    wake_ = true;
  }
  wake_signal_.notify_all();
}

void Studio::wait_for_wake(std::chrono::milliseconds limit) {
  std::unique_lock lock(wake_mutex_);
  if (!wake_) wake_signal_.wait_for(lock, limit, [this] { return wake_; });
  // Several wakes before this point merge into one, so the worker must look at all its state after
  // waking rather than count wakes.
  wake_ = false;
}

void Studio::set_backup_status(std::string code) {
  std::lock_guard lock(backup_status.mutex);
  backup_status.value.code = std::move(code);
}

// Forgets the waiting state only. A backup already running goes on, and stopping it is the work of
// cancel_backup_and_wait.
void Studio::drop_from_backup_queue(std::string_view slug) {
  const std::string key(slug);
  {
    std::lock_guard lock(backup_queue.mutex);
    backup_queue.value.erase(key);
  }
  {
    std::lock_guard lock(backup_last_run.mutex);
    backup_last_run.value.erase(key);
  }
  {
    std::lock_guard lock(backup_nothing_yet.mutex);
    backup_nothing_yet.value.erase(key);
  }
  {
    std::lock_guard lock(backup_held.mutex);
    backup_held.value.erase(key);
  }
  std::lock_guard lock(backup_confirmed.mutex);
  backup_confirmed.value.erase(key);
}

Result<ProjectClaim, std::string> Studio::claim_project(std::string key) {
  std::lock_guard lock(busy_projects_.mutex);
  if (!busy_projects_.value.insert(key).second) return make_err(std::string(kProjectBusy));
  // The temporary claim is destroyed while the mutex is still locked. Its move clears studio_,
  // without which its destructor would call release_claim and lock the same mutex again.
  return ProjectClaim(this, std::move(key));
}

Result<ProjectClaim, std::string> Studio::claim_project_waiting(const std::string& key, int tries) {
  for (int attempt = 1;; ++attempt) {
    {
      std::lock_guard lock(busy_projects_.mutex);
      if (busy_projects_.value.insert(key).second) return ProjectClaim(this, key);
    }
    // Checked after the attempt, so at least one is made and no pause follows the last: 100 tries
    // mean 99 pauses, about 9.9 seconds.
    if (attempt >= tries) return make_err(std::string(kProjectBusy));
    env_.pause(std::chrono::milliseconds(100));
  }
}

// The answer can be out of date as soon as it returns; to act on a project, take the claim
// instead.
bool Studio::is_claimed(const std::string& key) const {
  std::lock_guard lock(busy_projects_.mutex);
  return busy_projects_.value.count(key) > 0;
}

void Studio::release_claim(const std::string& key) {
  std::lock_guard lock(busy_projects_.mutex);
  busy_projects_.value.erase(key);
}

void Studio::cancel_backup_and_wait(std::string_view slug) {
  auto running_is = [&] {
    std::lock_guard lock(running_backup.mutex);
    return running_backup.value && *running_backup.value == slug;
  };
  // Nothing is asked to stop when this slug is not running, so no cancel request is left for a
  // later backup.
  if (!running_is()) return;
  if (studio::is_valid_slug(slug)) studio::request_backup_cancel(sites_root_ / std::string(slug));
  // Gives up silently after about 3 seconds, so a return does not prove that the backup has ended.
  for (int poll = 0; poll < 30; ++poll) {
    if (!running_is()) return;
    env_.pause(std::chrono::milliseconds(100));
  }
}

void Studio::finish_pending_renames(std::string_view slug) {
  if (!studio::is_valid_slug(slug)) return;
  // Does not wait: if another holder has the folder, the renames stay pending for a later call.
  // The claim lasts until the function returns, covering the renames.
  auto claim = claim_project("dir:" + std::string(slug));
  if (!claim.ok()) return;
  (void)studio::apply_pending_renames(sites_root_ / std::string(slug));
}

Result<std::filesystem::path, std::string> project_folder(const Studio& studio, std::string_view slug) {
  return studio::project_dir_for_slug(studio.sites_root(), slug);
}

}  // namespace tq::studio_app
