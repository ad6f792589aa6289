/*
 * Carries out the page's backup commands and, for the worker, the sync, restore and reset that run
 * without a click. Work on a project first takes a claim, then opens the account's backups, calls
 * the studio layer and turns the result into a JSON answer. Sync and delete also register a run
 * under a folder path; cancel and status reach that run only by working out the same path through
 * backup_target_folder. The first failing step returns its text as the error, and the claims and
 * run guards end with the function.
 */
#include "studio_app/backup_commands.h"

#include "base/text.h"
#include "studio/backup_index.h"
#include "studio/backup_pass.h"
#include "studio/backup_restore.h"
#include "studio/backup_runs.h"
#include "studio/backup_state.h"
#include "studio/project_meta.h"
#include "studio/project_names.h"
#include "studio/project_paths.h"
#include "studio/trash_marks.h"
#include "studio_app/backup_access.h"
#include "studio_app/backup_settings.h"
#include "studio_app/page_messages.h"
#include "studio_app/site_service.h"

namespace tq::studio_app {
namespace {

// The "confirm: " prefix is read by code: the worker's classify holds a project back when an error
// or push error starts with it, so it must stay at the front.
constexpr std::string_view kMergeQuestion =
    "confirm: This project already has a backup in your TavelQuorn account, and this folder has not been matched "
    "with it yet. Backing up will bring those files in and add yours. Where a file differs, both are kept, and the "
    "other one gets .conflict in its name. If that copy is from an older project with the same name, stop here: "
    "delete the older one from the Trash on the computer that has it, then try again.";

// Flattens a pass into the page's answer. A pass without a push and one with a failed push both
// give a null snapshot, but only the failed one sets pushError. The worker's classify reads
// pushError, partial and transcriptChanged, so those keys are not for the page alone.
Json sync_answer(std::string_view slug, const studio::PassRecord& record) {
  const auto& push = record.push;
  const bool pushed = push && push->kind != studio::PushOutcome::Kind::kFailed;
  Json data = Json::object();
  data["slug"] = std::string(slug);
  // A successful push is not enough: if the merge was incomplete, files of the backup are still
  // not here, and the answer says partial instead.
  data["inStep"] = pushed && !record.merge_incomplete;
  data["partial"] = record.merge_incomplete;
  data["pushError"] = push && push->kind == studio::PushOutcome::Kind::kFailed ? Json(push->message) : Json(nullptr);
  data["transcriptChanged"] = record.pull && record.pull->transcript_replaced;
  data["restored"] = record.pull ? record.pull->written.size() : 0;
  data["conflicts"] = record.pull ? Json(record.pull->conflict_copies) : Json::array();
  data["trashed"] = record.pull ? Json(record.pull->moved_to_trash) : Json::array();
  data["restoreSkipped"] = record.pull ? Json(record.pull->problems) : Json::array();
  data["snapshot"] = pushed ? Json(push->snapshot) : Json(nullptr);
  data["saved"] = pushed ? push->files : 0;
  data["saveSkipped"] = pushed ? Json(push->problems) : Json::array();
  data["hidden"] = push ? push->hidden : 0;
  return data;
}

// The text without blanks around it and without full stops at its end.
std::string bare_sentence(std::string_view text) {
  // Blanks go first, since one after the last full stop would hide it from the loop. " Disk is
  // full. " becomes "Disk is full", ready to stand inside another sentence.
  std::string_view t = base::trim_unicode_space(text);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

// Runs one backup pass for a project folder, for the page and for the worker. The local refusals
// (no such project, in the trash, switch off, folder already claimed) come before the account is
// opened, so they need no network.
Outcome run_backup_sync(Studio& studio, const Json& args) {
  const std::string slug = studio::text_argument(args, "slug");
  TQ_ASSIGN_OR_RETURN(const std::filesystem::path folder, project_folder(studio, slug));
  if (studio::read_trash_marks(folder).trashed > 0) return make_err(std::string(studio::kInTrash));
  if (!backup_auto_on(studio.env().account_folder)) return make_err(std::string(kBackupOff));
  TQ_ASSIGN_OR_RETURN(const ProjectClaim folder_claim, studio.claim_project("dir:" + slug));
  // Both lines follow the claim, so a call refused because another run has the folder does not
  // wipe that run's progress or cancel request.
  studio::clear_backup_run(folder);
  const studio::BackupRunGuard run_guard(folder);
  TQ_ASSIGN_OR_RETURN(const BackupAccess access, open_backup_access(studio));
  const studio::FilesSession& session = access.session();
  TQ_ASSIGN_OR_RETURN(const std::string project_id,
                      studio::ensure_project_id(*access.store, session.vault_keys, session.account_id, folder));
  // Read after ensure_project_id, so the pass gets the record as that step left it.
  const auto record = studio::read_project_meta(folder);
  if (!record) return make_err(std::string(kNotAProject));
  // The second claim can only be taken once the id is known. It shuts out a restore of the same
  // project, which claims by id because it has no folder yet.
  TQ_ASSIGN_OR_RETURN(const ProjectClaim id_claim, studio.claim_project("id:" + project_id));
  // One flag answers two questions: it skips the merge question below and, through
  // deletions_confirmed, lets the pass go ahead with deletions. The "auto" flag of the worker
  // skips only the merge question.
  const bool confirmed = studio::flag_argument(args, "confirmShrink");
  if (!confirmed && !studio::flag_argument(args, "auto")) {
    TQ_ASSIGN_OR_RETURN(const auto unjoined, studio::find_unjoined_backup(*access.store, session.vault_keys,
                                                                          session.account_id, folder, project_id));
    if (unjoined) return make_err(std::string(kMergeQuestion));
  }
  // A copy, because the opened access is const and the confirmation belongs to this run alone.
  studio::StorageBudget budget = access.budget;
  budget.deletions_confirmed = confirmed;
  TQ_ASSIGN_OR_RETURN(const studio::PassRecord pass,
                      studio::sync_project_backup(studio::PushRequest{*access.store, session.vault_keys,
                                                                      session.account_id, session.device_id, folder,
                                                                      *record, budget, studio.unix_now()}));
  return sync_answer(slug, pass);
}

// Brings a backup down into a new folder. The claim is on the id, the one name the project has
// before its folder exists, and it keeps a sync of the same id out meanwhile.
Outcome run_backup_restore(Studio& studio, const Json& args) {
  const std::string id = studio::text_argument(args, "id");
  TQ_ASSIGN_OR_RETURN(const ProjectClaim claim, studio.claim_project("id:" + id));
  TQ_ASSIGN_OR_RETURN(const BackupAccess access, open_backup_access(studio));
  const studio::FilesSession& session = access.session();
  if (!studio::is_project_id(id)) return make_err(std::string(kNotABackupId));
  TQ_ASSIGN_OR_RETURN(const studio::RestoredProject restored,
                      studio::restore_project_from_backup(*access.store, session.vault_keys, session.account_id,
                                                          studio.sites_root(), id, studio.unix_now()));
  Json data = Json::object();
  // The folder's name as the restore chose it, so the page must take this value and not the slug
  // it saw in the list.
  data["slug"] = restored.folder_name;
  data["restored"] = restored.report.written.size();
  data["skipped"] = restored.report.problems;
  data["incomplete"] = restored.report.incomplete;
  return data;
}

// Forgets what this folder knows about its backup, without opening the account or touching what is
// stored there. The folder claim keeps it from pulling the state out from under a running sync.
// The worker also calls it to start a project's matching over.
Outcome reset_backup_command(Studio& studio, const Json& args) {
  const std::string slug = studio::text_argument(args, "slug");
  TQ_ASSIGN_OR_RETURN(const std::filesystem::path folder, project_folder(studio, slug));
  TQ_ASSIGN_OR_RETURN(const ProjectClaim claim, studio.claim_project("dir:" + slug));
  TQ_TRY(studio::clear_backup_state(folder));
  return Json(true);
}

Outcome backup_sync_command(Studio& studio, const Json& args) { return run_backup_sync(studio, args); }
Outcome backup_list_command(Studio& studio, const Json&) { return list_backups(studio); }
Outcome backup_restore_command(Studio& studio, const Json& args) { return run_backup_restore(studio, args); }
Outcome backup_restart_command(Studio& studio, const Json& args) { return reset_backup_command(studio, args); }

Outcome backup_delete_command(Studio& studio, const Json& args) {
  const std::string id = studio::text_argument(args, "id");
  if (!studio::is_project_id(id)) return make_err(std::string(kNotABackupId));
  // Several copies with no clear owner make this an error, which ends the command before anything
  // is claimed or removed.
  TQ_ASSIGN_OR_RETURN(const auto local, find_local_copy(studio.sites_root(), id));
  const std::string name = local ? local->filename().string() : std::string();
  const bool by_folder = local && base::is_valid_utf8(name);
  // With a local copy the claim is the one run_backup_sync takes first, so deleting and backing up
  // the same folder exclude each other. Without one, or with a folder name that is not valid
  // UTF-8, the id is claimed instead.
  TQ_ASSIGN_OR_RETURN(const ProjectClaim claim, studio.claim_project(by_folder ? "dir:" + name : "id:" + id));
  // The run is registered under the restore folder's path even when a local copy exists, because
  // backup_target_folder gives that path for an id. Cancel and status calls that send the id
  // therefore find this run.
  TQ_ASSIGN_OR_RETURN(const std::filesystem::path restore_folder, studio::restoring_dir_path(studio.sites_root(), id));
  studio::clear_backup_run(restore_folder);
  const studio::BackupRunGuard run_guard(restore_folder);
  TQ_ASSIGN_OR_RETURN(const BackupAccess access, open_backup_access(studio));
  const studio::FilesSession& session = access.session();
  TQ_ASSIGN_OR_RETURN(const size_t removed,
                      studio::delete_project_backup(*access.store, session.vault_keys, session.account_id, id,
                                                    restore_folder));
  bool restarted = false;
  Json note = nullptr;
  if (removed > 0) {
    // Looked up again because the folder may have been moved or renamed while the deletion ran.
    // From here on the backup is already gone, so trouble becomes a note in a successful answer;
    // returning an error would make the deletion look failed.
    auto again = find_local_copy(studio.sites_root(), id);
    if (!again.ok()) {
      note = again.error();
    } else if (*again) {
      // The local state still describes the removed backup; clearing it lets the next run start
      // afresh.
      auto cleared = studio::clear_backup_state(**again);
      if (cleared.ok()) {
        restarted = true;
      } else {
        note = "One more step is needed on this computer (" + bare_sentence(cleared.error()) +
               "). The next backup will set this up again.";
      }
    }
  }
  Json data = Json::object();
  data["removed"] = removed;
  data["restarted"] = restarted;
  data["restartNote"] = std::move(note);
  return data;
}

// An id takes precedence over a slug, and a malformed id gives no folder instead of falling back
// to the slug. Both are checked before they become part of a path.
std::optional<std::filesystem::path> backup_target_folder(const Studio& studio, const Json& args) {
  const std::string id = studio::text_argument(args, "id");
  if (!id.empty()) {
    if (!studio::is_project_id(id)) return std::nullopt;
    auto folder = studio::restoring_dir_path(studio.sites_root(), id);
    return folder.ok() ? std::optional(*folder) : std::nullopt;
  }
  const std::string slug = studio::text_argument(args, "slug");
  if (!studio::is_valid_slug(slug)) return std::nullopt;
  return studio.sites_root() / slug;
}

Outcome backup_cancel_command(Studio& studio, const Json& args) {
  // This only leaves a request for the run. The answer is true even when no folder was found, so
  // it does not tell the page that anything has stopped.
  if (auto folder = backup_target_folder(studio, args)) studio::request_backup_cancel(*folder);
  return Json(true);
}

Outcome backup_status_command(Studio& studio, const Json& args) {
  studio::BackupProgress progress;
  // Without a target the default progress is the answer, not an error, so the page can keep
  // asking.
  if (auto folder = backup_target_folder(studio, args)) progress = studio::backup_progress(*folder);
  Json data = Json::object();
  data["done"] = progress.done;
  data["total"] = progress.total;
  return data;
}

Outcome backup_auto_command(Studio& studio, const Json&) { return backup_auto_status(studio); }

Outcome backup_set_all_command(Studio& studio, const Json& args) {
  const bool on = studio::flag_argument(args, "on");
  // Written before the running slug is read: a run the worker names after that read finds the
  // switch already off in run_backup_sync, while one named earlier gets the cancel request below.
  TQ_TRY(write_backup_setting(studio.env().account_folder, "on", on));
  if (!on) {
    std::optional<std::string> running;
    {
      // The slug is copied out so that the lock is not held while the cancel request is made.
      std::lock_guard lock(studio.running_backup.mutex);
      running = studio.running_backup.value;
    }
    if (running && studio::is_valid_slug(*running)) studio::request_backup_cancel(studio.sites_root() / *running);
  }
  // Without this the worker might sleep for up to 900 seconds before it acted on the new setting.
  // The status returned below can still carry the code of the pass before.
  studio.wake_backup_worker();
  return backup_auto_status(studio);
}

}  // namespace tq::studio_app
