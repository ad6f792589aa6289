/*
 * Backs up projects in the background on one worker thread. Each pass picks the projects that are
 * due, checks that the account opens, at intervals swaps trash marks and restores missing
 * projects, then syncs the due ones one after another. classify turns each answer into a result
 * that decides whether the project is done, queued again, held for the person, or ends the pass.
 * The number a pass returns is the seconds to wait before the next. Fields shared with the page's
 * commands have a lock each, taken briefly and not held during a sync.
 */
#include "studio_app/backup_worker.h"

#include <algorithm>
#include <stop_token>
#include <vector>

#include "base/log.h"
#include "live/live_settings.h"
#include "studio/backup_state.h"
#include "studio/project_meta.h"
#include "studio/project_paths.h"
#include "studio/trash_marks.h"
#include "studio_app/backup_access.h"
#include "studio_app/backup_commands.h"
#include "studio_app/backup_settings.h"
#include "studio_app/backup_waiting.h"
#include "studio_app/page_messages.h"
#include "studio_app/trash_commands.h"

namespace tq::studio_app {
namespace {

using std::chrono::seconds;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// kDone settles the project, kHeld leaves it until the person answers, kFailed keeps it queued for
// another try, and kAccount ends the whole pass because the other projects would meet the same
// problem.
enum class RunResult { kDone, kHeld, kFailed, kAccount };

// Decides whether a project's backup was deleted from another computer. A yes puts the local
// project in the trash, so each doubt answers no: no id, no readable state, an account that does
// not open, or a list that cannot be had.
bool backup_gone_elsewhere(Studio& studio, const std::string& slug) {
  if (!studio::is_valid_slug(slug)) return false;
  const std::filesystem::path folder = studio.sites_root() / slug;
  const auto meta = studio::read_project_meta(folder);
  if (!meta || meta->id.empty()) return false;
  const auto state = studio::read_backup_state(folder);
  if (!state.ok()) return false;
  auto access = open_backup_access(studio);
  // State written under another account says nothing about this one, where the project may simply
  // never have been backed up.
  if (!access.ok() || state->account != access->session().account_id) return false;
  auto list = list_backups(studio, *access);
  // An unreadable entry might be this very project, so a list with gaps proves nothing.
  if (!list.ok() || (*list)["unreadable"] != 0) return false;
  bool some_here = false;
  for (const Json& entry : (*list)["backups"]) {
    if (entry["id"] == meta->id) return false;
    // The list must also show some other backup whose project is on this computer. If it is empty,
    // or names only projects from elsewhere, the missing id is not taken as a deletion.
    some_here = some_here || entry["onThisComputer"] == true;
  }
  return some_here;
}

void trash_deleted_elsewhere(Studio& studio, const std::string& slug) {
  if (!studio::is_valid_slug(slug)) return;
  const std::filesystem::path folder = studio.sites_root() / slug;
  const int64_t now = studio.unix_now();
  const studio::TrashMarks old = studio::read_trash_marks(folder);
  // The change time has to grow even when this clock is behind the old mark: with now 1000 and an
  // old change at 1005, the new one is 1006. Only the marks are written; the project's files stay
  // where they are.
  if (!studio::write_trash_marks(folder, studio::TrashMarks{now, std::max(now, old.changed + 1)}).ok()) return;
  studio.drop_from_backup_queue(slug);
  studio.emit(Json{{"kind", "projects"}});
}

constexpr std::string_view kPartlyBroughtIn =
    "Part of the backup from another computer could not be brought in. It will be tried again.";

// The outcome of one run and, for an account problem, its code; `text` is
// what the run said when it failed.
RunResult classify(Studio& studio, const std::string& slug, const Outcome& outcome, std::string& code,
                   std::string& text) {
  // A successful outcome may still carry a failed push, so pushError is looked at first, then an
  // incomplete merge, and only then is the run done.
  if (outcome.ok()) {
    const Json& answer = *outcome;
    if (answer["pushError"].is_string()) {
      text = answer["pushError"].get<std::string>();
      // Asked before the hold below, since a project whose backup was deleted elsewhere belongs in
      // the trash and has no question for the person.
      if (contains(text, "older than the one") && backup_gone_elsewhere(studio, slug)) {
        trash_deleted_elsewhere(studio, slug);
        return RunResult::kDone;
      }
      if (text.starts_with("confirm: ") || contains(text, "older than the one")) {
        base::log_line("[studio backup] {}: left alone: {}", slug, text);
        return RunResult::kHeld;
      }
      code = std::string(backup_error_code(text));
      return code.empty() ? RunResult::kFailed : RunResult::kAccount;
    }
    // Counted as failed even if the push went through, so that the project stays queued and the
    // rest is fetched by a later run.
    if (answer["partial"] == true) {
      text = std::string(kPartlyBroughtIn);
      return RunResult::kFailed;
    }
    if (answer["transcriptChanged"] == true) studio.emit(Json{{"kind", "transcript"}, {"slug", slug}});
    return RunResult::kDone;
  }
  text = outcome.error();
  if (contains(text, "older than the one") && backup_gone_elsewhere(studio, slug)) {
    trash_deleted_elsewhere(studio, slug);
    return RunResult::kDone;
  }
  // Here the run itself failed, unlike the push error above, which is held. Clearing the local
  // state lets the retry match the folder with the account anew.
  if (contains(text, "lost track") || contains(text, "older than the one")) {
    (void)reset_backup_command(studio, Json{{"slug", slug}});
    return RunResult::kFailed;
  }
  if (text.starts_with("confirm: ")) return RunResult::kHeld;
  base::log_line("[studio backup] {}: {}", slug, text);
  // An empty code means the trouble is this project's own, and the pass goes on to the next one.
  code = std::string(backup_error_code(text));
  return code.empty() ? RunResult::kFailed : RunResult::kAccount;
}

// "restored", "nothing" or "failed".
enum class Restore { kRestored, kNothing, kFailed };

// Restores the account's backups that have no folder here, leaving out those in the trash.
Restore restore_missing_projects(Studio& studio) {
  auto list = list_backups(studio);
  if (!list.ok()) return Restore::kFailed;
  bool restored = false;
  for (const Json& entry : (*list)["backups"]) {
    if (entry["onThisComputer"] == true) continue;
    if (entry["trashed"].is_number_integer() && entry["trashed"].get<int64_t>() > 0) continue;
    const std::string slug = studio::text_argument(entry, "slug");
    if (!slug.empty() && studio::is_valid_slug(slug)) {
      const auto meta = studio::read_project_meta(studio.sites_root() / slug);
      // A folder with this slug that was synced or published but has no id cannot be matched with
      // the entry by id. Restoring could put a second copy of the same project beside it, so the
      // entry is passed over.
      if (meta && meta->id.empty() && (meta->synced_version != 0 || meta->published_version)) continue;
    }
    // Asked before each restore, because one can take long. Reporting failure makes the caller
    // clear the step's time, so the remaining entries are taken up by the next pass.
    if (studio.task_running.load() || !backup_auto_on(studio.env().account_folder)) return Restore::kFailed;
    const std::string id = studio::text_argument(entry, "id");
    if (id.empty()) continue;
    // One restore that fails neither stops the others nor marks the step as failed; its entry is
    // still missing here at the next step and is tried again then.
    if (run_backup_restore(studio, Json{{"id", id}}).ok()) restored = true;
  }
  if (!restored) return Restore::kNothing;
  studio.emit(Json{{"kind", "projects"}});
  return Restore::kRestored;
}

void set_backup_problem(Studio& studio, std::string text) {
  std::lock_guard lock(studio.backup_status.mutex);
  studio.backup_status.value.problem = std::move(text);
}

// True when the project's folder is matched with no snapshot in the account.
bool never_backed_up(const Studio& studio, const std::string& slug) {
  if (!studio::is_valid_slug(slug)) return false;
  const auto state = studio::read_backup_state(studio.sites_root() / slug);
  // State that cannot be read does not count as never backed up.
  return state.ok() && state->last == 0;
}

}  // namespace

// Sorts errors by phrases in their text, so rewording those messages elsewhere changes what the
// worker does. An empty result means no account problem. The views point at literals and stay
// valid.
std::string_view backup_error_code(std::string_view text) {
  if (contains(text, "Not enough storage")) return "storage_full";
  if (contains(text, "Sign in again") || contains(text, "No account is signed in")) return "sign_in";
  return {};
}

// Makes one pass and returns the seconds until the next. The long waits rely on wake_backup_worker
// to cut them short when something changes.
uint64_t run_backup_pass(Studio& studio) {
  const std::filesystem::path& account = studio.env().account_folder;
  if (!backup_auto_on(account)) {
    studio.set_backup_status("off");
    return 900;
  }
  if (!live::account_signed_in(account)) {
    studio.set_backup_status("sign_in");
    return 900;
  }
  // Another task has the studio; look again soon, with nothing changed so far.
  if (studio.task_running.load()) return 30;
  const MonoTime now = studio.monotonic_now();
  const auto held = studio.backup_held.copy();
  const auto queue = studio.backup_queue.copy();
  const auto last_run = studio.backup_last_run.copy();
  bool some_held = false;
  bool some_queued = false;
  std::vector<std::string> due;
  for (const ListedProject& project : list_active_projects(studio)) {
    if (held.contains(project.slug)) {
      some_held = true;
      continue;
    }
    const auto last = last_run.find(project.slug);
    const auto queued = queue.find(project.slug);
    // Due when not yet run, when the last run is 900 seconds old, or when a change has rested for
    // 120 seconds and the last run is 600 old. Queued 130 seconds ago with a run 700 ago is due;
    // with a run 500 ago it is not, and the pass looks again in 60.
    const bool is_due = last == last_run.end() || now - last->second >= seconds(900) ||
                        (queued != queue.end() && now - queued->second >= seconds(120) &&
                         now - last->second >= seconds(600));
    if (is_due) {
      due.push_back(project.slug);
    } else if (queued != queue.end()) {
      some_queued = true;
    }
  }
  const auto step_at = studio.index_step_at.copy();
  const bool step_due = !step_at || now - *step_at >= seconds(900);
  if (due.empty() && !step_due) return some_queued ? 60 : 900;
  // Opened only as a test, as each run opens its own. A failing account is thus reported once,
  // before any project is touched: after 300 seconds it is tried again, or after 900 when the
  // person has to act.
  if (auto access = open_backup_access(studio); !access.ok()) {
    const std::string_view code = backup_error_code(access.error());
    set_backup_problem(studio, access.error());
    studio.set_backup_status(code.empty() ? "waiting" : std::string(code));
    return code.empty() ? 300 : 900;
  }
  studio.set_backup_status("running");
  bool step_failed = false;
  if (step_due) {
    {
      std::lock_guard lock(studio.index_step_at.mutex);
      // Stamped before the work and cleared if it fails, so a failed step is due at the very next
      // pass instead of 900 seconds later.
      studio.index_step_at.value = now;
    }
    const Exchange exchanged = exchange_trash_marks(studio);
    if (exchanged == Exchange::kChanged) studio.emit(Json{{"kind", "projects"}});
    // Restoring reads the account alone, so a failed exchange does not hold
    // it back; the step is still marked failed below and runs again.
    const Restore restored = restore_missing_projects(studio);
    // Projects just restored are not in the due list made above, so another pass is asked for.
    if (restored == Restore::kRestored) studio.wake_backup_worker();
    if (exchanged == Exchange::kFailed || restored == Restore::kFailed) {
      std::lock_guard lock(studio.index_step_at.mutex);
      studio.index_step_at.value.reset();
      step_failed = true;
    }
  }
  bool run_failed = false;
  std::string failure;
  bool run_held = false;
  bool stopped = false;
  for (const std::string& slug : due) {
    // Asked again before each project, since a run can last long. Stopping early leaves the
    // remaining projects due and keeps the pass from being reported as good.
    if (studio.task_running.load() || !backup_auto_on(account) || studio.workers().stop_requested()) {
      stopped = true;
      break;
    }
    // Taken before the run, so that a change queued while it works can be told from one it has
    // covered.
    const MonoTime started = studio.monotonic_now();
    {
      // Names the run for backup_set_all_command, which cancels it when the switch is turned off.
      std::lock_guard lock(studio.running_backup.mutex);
      studio.running_backup.value = slug;
    }
    bool confirmed = false;
    {
      std::lock_guard lock(studio.backup_confirmed.mutex);
      // The person's confirmation is only read here. It is erased after a done or held run, so a
      // failed run can use it again.
      confirmed = studio.backup_confirmed.value.contains(slug);
    }
    const Outcome outcome = run_backup_sync(studio, Json{{"slug", slug}, {"auto", true}, {"confirmShrink", confirmed}});
    {
      std::lock_guard lock(studio.running_backup.mutex);
      studio.running_backup.value.reset();
    }
    std::string code;
    std::string text;
    const RunResult result = classify(studio, slug, outcome, code, text);
    if (result == RunResult::kAccount) {
      set_backup_problem(studio, text);
      studio.set_backup_status(code);
      // The project's last run is not recorded, so it is still due when the account works again.
      return 900;
    }
    if (result == RunResult::kFailed) {
      run_failed = true;
      failure = text;
      // Its state is still not in the account, so the page keeps naming it;
      // a run due anyway stays due, and the next done run unqueues it.
      std::lock_guard lock(studio.backup_queue.mutex);
      studio.backup_queue.value.try_emplace(slug, started);
      continue;
    }
    // A run that found nothing to save, with no backup in the account to
    // match, is no backup: counted as the last run it would hold the
    // project's first files back for ten minutes.
    const bool nothing_yet = result == RunResult::kDone && never_backed_up(studio, slug);
    {
      // Membership keeps the project out of the page's waiting list, while the missing last-run
      // time leaves it due at each pass, ready for its first files.
      std::lock_guard lock(studio.backup_nothing_yet.mutex);
      if (nothing_yet) {
        studio.backup_nothing_yet.value.insert(slug);
      } else {
        studio.backup_nothing_yet.value.erase(slug);
      }
    }
    if (!nothing_yet) {
      std::lock_guard lock(studio.backup_last_run.mutex);
      // The end of the run, not its start, so the 600 and 900 second intervals do not include the
      // time the run took.
      studio.backup_last_run.value[slug] = studio.monotonic_now();
    }
    {
      std::lock_guard lock(studio.backup_confirmed.mutex);
      studio.backup_confirmed.value.erase(slug);
    }
    if (result == RunResult::kDone) {
      std::lock_guard lock(studio.backup_queue.mutex);
      auto queued = studio.backup_queue.value.find(slug);
      // With the run started at 100, an entry queued at 90 is covered and goes; one queued at 130
      // came during the run and must stay for the next.
      if (queued != studio.backup_queue.value.end() && queued->second <= started) studio.backup_queue.value.erase(queued);
    } else {
      {
        std::lock_guard lock(studio.backup_held.mutex);
        // From now on the passes skip this project, until its slug is taken out of the held set.
        studio.backup_held.value.insert(slug);
      }
      some_held = true;
      run_held = true;
    }
  }
  // Projects held in earlier passes do not prevent a good pass; they only change its code to
  // "held".
  if (!run_failed && !step_failed && !run_held && !stopped) {
    // A clock set before 1970 gives a negative time, which the cast would turn into a huge one;
    // the later maximum would then keep it for good.
    const uint64_t end = static_cast<uint64_t>(std::max<int64_t>(studio.unix_now(), 0));
    {
      std::lock_guard lock(studio.backup_status.mutex);
      studio.backup_status.value.last_ok = std::max(studio.backup_status.value.last_ok, end);
      studio.backup_status.value.code = some_held ? "held" : "ok";
      studio.backup_status.value.problem.clear();
    }
    (void)write_backup_setting(account, "lastOk", end);
    return 900;
  }
  // With several failures the page gets the text of the last. A failed step alone has no text,
  // which clears the problem and shows as null.
  if (run_failed || step_failed) set_backup_problem(studio, failure);
  studio.set_backup_status(run_failed || step_failed ? "waiting" : some_held ? "held" : "idle");
  return run_failed || step_failed ? 300 : 60;
}

// Keeps an exception from one pass from leaving the thread's loop and ending automatic backup. The
// running slug has to be cleared here, or a later cancel would be aimed at a run that is over.
uint64_t backup_worker(Studio& studio) {
  try {
    return run_backup_pass(studio);
  } catch (...) {
    {
      std::lock_guard lock(studio.running_backup.mutex);
      studio.running_backup.value.reset();
    }
    studio.set_backup_status("idle");
    return 300;
  }
}

bool start_backup_worker(const std::shared_ptr<Studio>& studio) {
  // The thread holds its own share of the studio, so the object outlives the loop.
  return studio->workers().start("studio-backup", [studio](std::stop_token stop) {
    // Ends the wait as soon as a stop is asked for; otherwise the thread could sleep out as much
    // as 900 seconds first.
    const std::stop_callback wake_at_stop(stop, [&studio] { studio->wake_backup_worker(); });
    std::chrono::milliseconds wait = seconds(20);
    while (!stop.stop_requested()) {
      studio->wait_for_wake(wait);
      // The wake may be the stop itself, so this is checked again before a pass begins.
      if (stop.stop_requested()) break;
      wait = seconds(backup_worker(*studio));
    }
  });
}

}  // namespace tq::studio_app
