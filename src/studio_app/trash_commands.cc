/*
 * Runs the Trash for projects with a folder here and for those that only the account's backup
 * index lists. Moving a project in or out means writing trash marks: a trashed time, 0 when it is
 * not in the Trash, and a change stamp that exchange_trash_marks compares to bring folder and
 * index into step. A final deletion goes by slug through purge_trashed_project or by id through
 * purge_backup_only_project. Both hold a project claim while they work and remove last what the
 * Trash lists the project from, so a failure on the way leaves an item that can be deleted again.
 */
#include "studio_app/trash_commands.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/pinned_folder.h"
#include "studio/backup_index.h"
#include "studio/backup_push.h"
#include "studio/backup_state.h"
#include "studio/project_meta.h"
#include "studio/project_paths.h"
#include "studio/trash_marks.h"
#include "studio_app/backup_access.h"
#include "studio_app/backup_commands.h"
#include "studio_app/page_messages.h"
#include "studio_app/site_service.h"

namespace tq::studio_app {
namespace {

constexpr std::string_view kNotInTrash = "That project is not in the trash.";
constexpr std::string_view kStaysInTrash = " It stays in the Trash. Open the Trash and delete it again when you are online.";
constexpr int kDeletedNameTries = 1000;

// Gives a stamp later than the previous one even when this computer's clock is behind, because
// exchange_trash_marks lets the larger stamp win. With now 100 and previous 250 the result is 251;
// with previous 40 it is 100.
int64_t next_change(int64_t now, int64_t previous) { return std::max(now, previous + 1); }

bool has_site(const studio::Meta& meta) { return meta.synced_version != 0 || meta.published_version.has_value(); }

// Lets a caller put an error text inside a sentence that brings its own full stop, so "No
// connection." does not end in two. A text made of stops alone becomes empty.
std::string without_final_stops(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Reads a time or stamp from a backup list entry. A missing, non-integer or negative value becomes
// 0, which callers treat as "not in the trash" or "never changed".
int64_t signed_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0;
  const int64_t value = it->get<int64_t>();
  return value < 0 ? 0 : value;
}

// The backup step of a final deletion: "backupRemoved" or "backupError".
Json delete_backup_of(Studio& studio, const std::filesystem::path& folder) {
  // An empty result means there is nothing to report, and purge_trashed_project then goes on; only
  // a "backupError" stops it. A folder without meta or without a valid project id ends here, as
  // there is no id to delete a backup by.
  Json result = Json::object();
  const auto meta = studio::read_project_meta(folder);
  if (!meta || !studio::is_project_id(meta->id)) return result;
  const auto state = studio::read_backup_state(folder);
  // An account name or a nonzero last value in the state counts as a sign of an earlier backup.
  // The flag decides below whether a store that does not open, or a removal that finds nothing,
  // blocks the deletion.
  const bool backed_up = state.ok() && (!state->account.empty() || state->last != 0);
  // The store opens from this computer alone, so that offline a project
  // whose backup could be opened here is kept rather than deleted while its
  // backup may still live in the account.
  auto store = open_backup_store(studio);
  if (!store.ok()) {
    if (backed_up) {
      result["backupError"] = "Its backup was not deleted: " + without_final_stops(store.error()) +
                              ". It stays in your TavelQuorn account and counts toward your storage until you "
                              "delete it from the Trash on a computer that can open it.";
    }
    return result;
  }
  // The state is read afresh once the store is open. If it names a key version that is not among
  // the vault keys, say 3 when only 1 and 2 are held, the deletion stops before it touches the
  // backup. Version 0 skips this test.
  const auto current = studio::read_backup_state(folder);
  if (current.ok() && current->prefix_version != 0 &&
      std::none_of(store->vault_keys.begin(), store->vault_keys.end(),
                   [&](const auto& key) { return key.version == current->prefix_version; })) {
    result["backupError"] = "Its backup was not deleted because this computer cannot open it (key version " +
                            std::to_string(current->prefix_version) +
                            "). Sign in again from the TavelQuorn tray icon, then delete it from the Trash again.";
    return result;
  }
  // The store is moved into the service here, so from this point on it is reached only through
  // access.
  auto access = open_backup_service(std::move(store).value());
  if (!access.ok()) {
    result["backupError"] = "Its backup was not deleted: " + without_final_stops(access.error()) + ".";
    return result;
  }
  const studio::FilesSession& session = access->session();
  auto removed = studio::delete_project_backup(*access->store, session.vault_keys, session.account_id, meta->id, folder);
  if (!removed.ok()) {
    // Nothing removed from a project that had a backup is not yet proof that the backup is gone.
    // Only a list that loads, has no unreadable entries and lacks this id turns the 0 into
    // success; one unreadable entry is enough for an error, since it might be this project.
    // Without signs of an earlier backup, 0 is reported as it is.
    result["backupError"] = "Its backup was not deleted: " + without_final_stops(removed.error()) + ".";
  } else if (*removed == 0 && backed_up) {
    auto list = list_backups(studio, *access);
    bool gone = list.ok() && (*list)["unreadable"] == 0;
    if (gone) {
      for (const Json& entry : (*list)["backups"]) gone = gone && entry["id"] != meta->id;
    }
    if (gone) {
      result["backupRemoved"] = 0;
    } else {
      result["backupError"] =
          "Its backup was not deleted because this computer could not find it. Open the Trash and delete it again "
          "when you are online.";
    }
  } else {
    result["backupRemoved"] = *removed;
  }
  return result;
}

// Takes a project that still has its folder out of the Trash. The backup state is reset before the
// marks change, so if the reset fails the project stays in the Trash. The claim lasts only for
// that inner block and is no longer held when the marks are written and the backup is queued.
Outcome restore_by_slug(Studio& studio, const std::string& slug) {
  TQ_ASSIGN_OR_RETURN(const std::filesystem::path folder, project_folder(studio, slug));
  if (!studio::read_project_meta(folder)) return make_err(std::string(kNotAProject));
  const studio::TrashMarks marks = studio::read_trash_marks(folder);
  {
    TQ_ASSIGN_OR_RETURN(const ProjectClaim claim, studio.claim_project("dir:" + slug));
    TQ_TRY(studio::reset_backup_state(folder));
  }
  // A trashed time of 0 takes the project out, while the stamp still moves forward: with an old
  // stamp of 500 and a clock at 480, the marks become 0 and 501.
  TQ_TRY(studio::write_trash_marks(folder, studio::TrashMarks{0, next_change(studio.unix_now(), marks.changed)}));
  {
    std::lock_guard lock(studio.index_step_at.mutex);
    studio.index_step_at.value.reset();
  }
  studio.queue_backup(slug, true);
  return Json{{"slug", slug}};
}

// Brings back a project from the backup by id. The index's old stamp is looked up first so that
// the new one can exceed it; if the list cannot be loaded, the stamp rests on the clock alone.
Outcome restore_by_id(Studio& studio, const std::string& id) {
  int64_t changed = 0;
  if (auto list = list_backups(studio); list.ok()) {
    for (const Json& entry : (*list)["backups"]) {
      if (entry["id"] == id) changed = signed_member(entry, "trashChanged");
    }
  }
  TQ_ASSIGN_OR_RETURN(const Json restored, run_backup_restore(studio, Json{{"id", id}}));
  const int64_t mark = next_change(studio.unix_now(), changed);
  const std::string slug = studio::text_argument(restored, "slug");
  // Folder and index get the same trashed time and the same stamp, so a later exchange_trash_marks
  // finds them equal and changes neither. Both results are dropped on purpose: a mark that cannot
  // be written does not turn a finished restore into an error.
  if (studio::is_valid_slug(slug)) (void)studio::write_trash_marks(studio.sites_root() / slug, studio::TrashMarks{0, mark});
  if (!id.empty()) {
    if (auto access = open_backup_access(studio); access.ok()) {
      const studio::FilesSession& session = access->session();
      (void)studio::set_index_trash_marks(*access->store, session.vault_keys, session.account_id, id, 0, mark);
    }
  }
  studio.queue_backup(slug, true);
  return restored;
}

// The trash mark is tested here because purge_trashed_project does not test it. A running backup
// is cancelled and waited for before that function claims the project and starts deleting.
Outcome purge_by_slug(Studio& studio, const std::string& slug) {
  TQ_ASSIGN_OR_RETURN(const std::filesystem::path folder, project_folder(studio, slug));
  if (studio::read_trash_marks(folder).trashed <= 0) return make_err(std::string(kNotInTrash));
  studio.cancel_backup_and_wait(slug);
  return purge_trashed_project(studio, slug);
}

}  // namespace

Result<std::filesystem::path, std::string> move_to_deleted(const std::filesystem::path& sites_root,
                                                           std::string_view slug, int64_t now) {
  // Both folders are held by descriptor and "_deleted" is never followed: a
  // link there would carry the project into wherever it points.
  auto sites = platform::PinnedFolder::open(sites_root, false);
  if (!sites.ok()) return make_err(sites.error().message);
  auto deleted = sites->child("_deleted", true);
  if (!deleted.ok()) {
    // ELOOP is how opening without following links reports that the name is a link. It gets its
    // own text because the user can remove the link and try again.
    if (deleted.error().code == ELOOP) {
      return make_err(std::string("The _deleted folder in the sites folder is a link, so the project was not moved "
                                  "there. Remove the link, then delete the project again."));
    }
    return make_err(deleted.error().message);
  }
  const std::string stem = std::string(slug) + "-" + std::to_string(now);
  // Only a name that is already taken leads to another try; other errors end the loop at once. For
  // slug "shop" at 1700 the names are "shop-1700", "shop-1700.2" and so on up to "shop-1700.1000".
  for (int n = 1; n <= kDeletedNameTries; ++n) {
    const std::string name = n == 1 ? stem : stem + "." + std::to_string(n);
    auto moved = sites->move_to(slug, *deleted, name);
    if (moved.ok()) return sites_root / "_deleted" / name;
    if (moved.error().code != EEXIST && moved.error().code != ENOTEMPTY) return make_err(moved.error().message);
  }
  return make_err(std::string("Could not find a free name for the deleted project."));
}

Outcome project_trash_command(Studio& studio, const Json& args) {
  const std::string slug = studio::text_argument(args, "slug");
  TQ_ASSIGN_OR_RETURN(const std::filesystem::path folder, project_folder(studio, slug));
  if (!studio::read_project_meta(folder)) return make_err(std::string(kNotAProject));
  if (studio.task_running.load()) {
    return make_err(std::string("Wait for the current task to finish, then move it to the Trash."));
  }
  // The backup is stopped before the marks are read and written, and the queue entry is dropped
  // after the write. If writing the marks fails, the command returns there and the queue keeps its
  // entry.
  studio.cancel_backup_and_wait(slug);
  const int64_t now = studio.unix_now();
  const studio::TrashMarks old = studio::read_trash_marks(folder);
  // The two values can differ: with now 100 and an old stamp of 100, the trashed time is 100 and
  // the stamp 101.
  TQ_TRY(studio::write_trash_marks(folder, studio::TrashMarks{now, next_change(now, old.changed)}));
  studio.drop_from_backup_queue(slug);
  {
    std::lock_guard lock(studio.index_step_at.mutex);
    studio.index_step_at.value.reset();
  }
  studio.wake_backup_worker();
  return Json{{"trashed", slug}};
}

Outcome trash_list_command(Studio& studio, const Json&) {
  struct Item {
    int64_t at;
    Json json;
  };
  std::vector<Item> items;
  std::set<std::string> ids_here;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(studio.sites_root(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto meta = studio::read_project_meta(it->path());
    // A folder counts only under the name its own meta gives, so a copy under another name is
    // neither listed nor recorded as being here.
    if (!meta || it->path().filename().string() != meta->slug) continue;
    // Ids are collected before the trash test, so a project that is here but not trashed also
    // hides its index entry below. Otherwise it could appear as a trashed item although its folder
    // is in use.
    if (!meta->id.empty()) ids_here.insert(meta->id);
    const studio::TrashMarks marks = studio::read_trash_marks(it->path());
    if (marks.trashed <= 0) continue;
    Json item = Json::object();
    item["slug"] = meta->slug;
    item["name"] = meta->name;
    item["trashedAt"] = marks.trashed;
    item["here"] = true;
    items.push_back(Item{marks.trashed, std::move(item)});
  }
  // A failing list is not an error for the caller: the local items are still returned, with
  // "offline" set to true.
  const Outcome list = list_backups(studio);
  if (list.ok()) {
    for (const Json& entry : (*list)["backups"]) {
      const int64_t trashed = signed_member(entry, "trashed");
      const std::string id = studio::text_argument(entry, "id");
      if (trashed < 1 || ids_here.contains(id)) continue;
      Json item = Json::object();
      item["id"] = id;
      item["name"] = entry.contains("name") && entry["name"].is_string() ? entry["name"] : Json(nullptr);
      item["trashedAt"] = trashed;
      item["here"] = false;
      items.push_back(Item{trashed, std::move(item)});
    }
  }
  // Newest first. The stable sort keeps local items ahead of backup-only ones when their times are
  // equal, because they were added first.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.at > b.at; });
  Json data = Json::object();
  data["items"] = Json::array();
  for (Item& item : items) data["items"].push_back(std::move(item.json));
  data["offline"] = !list.ok();
  return data;
}

Outcome trash_restore_command(Studio& studio, const Json& args) {
  const std::string slug = studio::text_argument(args, "slug");
  if (!slug.empty()) return restore_by_slug(studio, slug);
  return restore_by_id(studio, studio::text_argument(args, "id"));
}

Outcome trash_purge_command(Studio& studio, const Json& args) {
  const std::string slug = studio::text_argument(args, "slug");
  if (!slug.empty()) return purge_by_slug(studio, slug);
  const std::string id = studio::text_argument(args, "id");
  if (!studio::is_project_id(id)) return make_err(std::string("That is not a project id."));
  // An id may belong to a project with a folder here. It then takes the slug path, which also
  // moves the folder and requires the folder's own trash mark; only without such a copy is the
  // backup-only path used.
  auto local = find_local_copy(studio.sites_root(), id);
  if (local.ok() && *local) {
    if (auto meta = studio::read_project_meta(**local)) return purge_by_slug(studio, meta->slug);
  }
  return purge_backup_only_project(studio, id);
}

// Deletes the listed items one by one through trash_purge_command. A failure is counted and the
// rest still run, so three items with one failure give deleted 2 and failed 1.
Outcome trash_empty_command(Studio& studio, const Json& args) {
  TQ_ASSIGN_OR_RETURN(const Json list, trash_list_command(studio, args));
  size_t deleted = 0;
  size_t failed = 0;
  for (const Json& item : list["items"]) {
    Json purge_args = Json::object();
    if (item.contains("slug")) {
      purge_args["slug"] = item["slug"];
    } else if (item.contains("id")) {
      purge_args["id"] = item["id"];
    } else {
      continue;
    }
    (trash_purge_command(studio, purge_args).ok() ? deleted : failed) += 1;
  }
  Json data = Json::object();
  data["deleted"] = deleted;
  data["failed"] = failed;
  return data;
}

// Callers must have checked the trash mark. Whether there is a site is read from the meta at the
// start; then backup, site and folder go in that order, and the first failure returns with the
// folder still in place, so the deletion can be repeated.
Outcome purge_trashed_project(Studio& studio, std::string_view slug) {
  TQ_ASSIGN_OR_RETURN(const std::filesystem::path folder, project_folder(studio, slug));
  const auto meta = studio::read_project_meta(folder);
  const bool site = meta && has_site(*meta);
  TQ_ASSIGN_OR_RETURN(const ProjectClaim claim, studio.claim_project("dir:" + std::string(slug)));
  const Json backup = delete_backup_of(studio, folder);
  if (backup.contains("backupError")) {
    return make_err(backup["backupError"].get<std::string>() + std::string(kStaysInTrash));
  }
  if (site) {
    TQ_ASSIGN_OR_RETURN(const live::LiveConfig config, site_service_settings(studio));
    TQ_TRY(delete_live_project(studio, config, slug));
  }
  studio.drop_from_backup_queue(slug);
  std::error_code ec;
  // symlink_status looks at the entry itself and not at a link's target. A folder that has already
  // gone skips the move, and the deletion still succeeds.
  if (std::filesystem::symlink_status(folder, ec).type() != std::filesystem::file_type::not_found) {
    TQ_TRY(move_to_deleted(studio.sites_root(), slug, studio.unix_now()));
  }
  Json data = Json::object();
  data["deleted"] = std::string(slug);
  for (auto& [key, value] : backup.items()) data[key] = value;
  return data;
}

Outcome purge_backup_only_project(Studio& studio, std::string_view id) {
  TQ_ASSIGN_OR_RETURN(const ProjectClaim claim, studio.claim_project("id:" + std::string(id)));
  TQ_ASSIGN_OR_RETURN(const BackupAccess access, open_backup_access(studio));
  TQ_ASSIGN_OR_RETURN(const Json list, list_backups(studio, access));
  // An unreadable entry could be this project or another one that uses the same site, so nothing
  // is deleted until the whole list can be read.
  if (list["unreadable"] != 0) {
    return make_err(
        std::string("Some saved projects could not be read, so nothing was deleted. Try again when you are online."));
  }
  const Json* entry = nullptr;
  for (const Json& e : list["backups"]) {
    if (e["id"] == id) entry = &e;
  }
  // An id absent from a fully readable list counts as already deleted, so repeating the command
  // succeeds.
  if (!entry) return Json{{"deleted", std::string(id)}};
  if (signed_member(*entry, "trashed") <= 0) return make_err(std::string(kNotInTrash));
  const std::string slug = studio::text_argument(*entry, "slug");
  if ((*entry)["hasSite"] == true && !slug.empty()) {
    // The site is found by slug, which two projects can share. If ids A and B both have slug
    // "shop" and a site, purging A leaves the site for B; a local folder named "shop" keeps it
    // too.
    bool keep_site = false;
    for (const Json& other : list["backups"]) {
      keep_site = keep_site || (other["id"] != id && other["slug"] == slug && other["hasSite"] == true);
    }
    std::error_code ec;
    keep_site = keep_site || (studio::is_valid_slug(slug) && std::filesystem::exists(studio.sites_root() / slug, ec));
    if (!keep_site) {
      TQ_ASSIGN_OR_RETURN(const live::LiveConfig config, site_service_settings(studio));
      TQ_TRY(delete_live_project(studio, config, slug));
    }
  }
  const studio::FilesSession& session = access.session();
  // The backup goes last because its entry holds the slug and the site flag. If deleting the site
  // fails, the entry is still there for another try.
  TQ_TRY(studio::delete_project_backup(*access.store, session.vault_keys, session.account_id, id, std::nullopt));
  return Json{{"deleted", std::string(id)}};
}

// kChanged tells that marks in a local folder were rewritten; writing only to the index leaves the
// answer at kUnchanged. A failed index write returns kFailed at once, even when earlier entries
// were already brought into step.
Exchange exchange_trash_marks(Studio& studio) {
  auto access = open_backup_access(studio);
  if (!access.ok()) return Exchange::kFailed;
  auto list = list_backups(studio, *access);
  if (!list.ok()) return Exchange::kFailed;
  const studio::FilesSession& session = access->session();
  Exchange answer = Exchange::kUnchanged;
  for (const Json& entry : (*list)["backups"]) {
    const std::string id = studio::text_argument(entry, "id");
    if (id.empty()) continue;
    std::optional<std::filesystem::path> folder;
    std::string slug;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(studio.sites_root(), ec), end; !ec && it != end && !folder;
         it.increment(ec)) {
      const auto meta = studio::read_project_meta(it->path());
      if (meta && meta->id == id && it->path().filename().string() == meta->slug) {
        folder = it->path();
        slug = meta->slug;
      }
    }
    if (!folder) continue;
    const studio::TrashMarks local = studio::read_trash_marks(*folder);
    const studio::TrashMarks index{signed_member(entry, "trashed"), signed_member(entry, "trashChanged")};
    const int64_t local_changed = std::max<int64_t>(local.changed, 0);
    const bool local_in = local.trashed > 0;
    const bool index_in = index.trashed > 0;
    // The larger stamp wins, and on a tie the side that is not in the Trash wins. Local stamp 120
    // against 100 updates the index; with both at 90 and only the local side trashed, the index's
    // marks are taken and the project leaves the Trash here. Equal stamps with both sides in, or
    // both out, change nothing.
    bool take_index = local_changed < index.changed || (local_changed == index.changed && local_in && !index_in);
    bool give_index = local_changed > index.changed || (local_changed == index.changed && index_in && !local_in);
    if (take_index) {
      if (studio::write_trash_marks(*folder, index).ok()) {
        answer = Exchange::kChanged;
        studio.drop_from_backup_queue(slug);
      }
    } else if (give_index) {
      auto written = studio::set_index_trash_marks(*access->store, session.vault_keys, session.account_id, id,
                                                   std::max<int64_t>(local.trashed, 0), local_changed);
      if (!written.ok()) return Exchange::kFailed;
    }
  }
  return answer;
}

}  // namespace tq::studio_app
