/*
 * Rebuilds a project from its backup in a new folder under the sites root. The index entry
 * supplies the name, slug and versions; the files are pulled into a temporary folder beside the
 * final place, which is renamed only once everything has succeeded. Failures after the temporary
 * folder's record is first written remove that folder, so the chosen name never shows a
 * half-restored project. pull_into_folder is the step that adds the stored clock to a pull.
 */
#include "studio/backup_restore.h"

#include <cerrno>

#include "platform/folder_rename.h"
#include "platform/pinned_folder.h"
#include "studio/backup_index.h"
#include "studio/backup_runs.h"
#include "studio/backup_state.h"
#include "studio/project_names.h"
#include "studio/project_paths.h"
#include "studio/site_versions.h"

namespace tq::studio {
namespace {

constexpr std::string_view kRestoringPrefix = ".restoring-";

// An entry that cannot be examined counts as taken, so an error leads to another name rather than
// to a clash.
bool name_taken(const platform::PinnedFolder& root, const std::string& name) {
  const auto kind = root.entry_kind(name);
  return !kind.ok() || *kind != platform::EntryKind::kMissing;
}

}  // namespace

// The folder's own state is read first because the clock given to the pull depends on clock_seen
// as well as on now. Of the record, only the id is used.
PullOutcome pull_into_folder(const BackupStore& store, std::span<const account::VaultKey> keys,
                             std::string_view account_id, const std::filesystem::path& folder, const Meta& record,
                             int64_t now) {
  auto state = read_backup_state(folder);
  if (!state.ok()) {
    PullOutcome out;
    out.message = state.error();
    return out;
  }
  const int64_t clock = clamp_backup_clock(now, state->clock_seen);
  return pull_project_backup(PullRequest{store, keys, account_id, folder, record.id, now, clock});
}

Result<RestoredProject, std::string> restore_project_from_backup(const BackupStore& store,
                                                                 std::span<const account::VaultKey> keys,
                                                                 std::string_view account_id,
                                                                 const std::filesystem::path& sites_root,
                                                                 std::string_view project_id, int64_t now) {
  if (!is_project_id(project_id)) return make_err(std::string("That is not a backup id."));
  auto index = load_backup_index(store, keys, account_id);
  if (!index.ok()) return make_err(std::move(index).error());
  // Points into index->entries, so the index must stay alive and unchanged until the last use of
  // entry. If an id appears twice, the later entry is used.
  const IndexEntry* entry = nullptr;
  for (const IndexEntry& e : index->entries) {
    if (e.project_id == project_id) entry = &e;
  }
  if (entry == nullptr) return make_err(std::string("That backup is not in your account's list."));
  auto restoring = restoring_dir_path(sites_root, project_id);
  if (!restoring.ok()) return make_err(std::move(restoring).error());
  const std::string temp_name = restoring->filename().string();

  // Removal from the root's descriptor: a link in the temporary folder's
  // place is removed itself, never followed.
  const auto remove_temp = [&] {
    auto root = platform::PinnedFolder::open(sites_root, false);
    if (!root.ok()) return;
    const auto kind = root->entry_kind(temp_name);
    if (!kind.ok()) return;
    if (*kind == platform::EntryKind::kFolder) {
      (void)root->remove_tree(temp_name);
    } else if (*kind != platform::EntryKind::kMissing) {
      (void)root->remove_file(temp_name);
    }
  };
  remove_temp();

  if (auto root = platform::PinnedFolder::open(sites_root, false); root.ok()) {
    if (auto names = root->names(); names.ok()) {
      for (const std::string& name : *names) {
        // Temporary folders carry the project's id in their record too. Without this skip, a
        // leftover from an interrupted restore would be reported as the project already being on
        // this computer.
        if (name.starts_with(kRestoringPrefix)) continue;
        const auto meta = read_project_meta(sites_root / name);
        if (meta && meta->id == project_id) {
          return make_err("This project is already on this computer, in the folder " + name + ".");
        }
      }
    }
  }

  const std::string base = is_valid_slug(entry->slug) ? entry->slug : slugify_name(entry->name);
  std::string chosen;
  {
    auto root = platform::PinnedFolder::open(sites_root, false);
    // Tries "shop", then "shop-2" up to "shop-98". If the root cannot be opened, for example
    // because it does not exist yet, the plain name is taken, and the final rename still refuses a
    // name in use.
    for (int n = 1; n <= 98 && chosen.empty(); ++n) {
      const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
      if (!root.ok() || !name_taken(*root, candidate)) chosen = candidate;
    }
  }
  if (chosen.empty()) return make_err(std::string("Could not find a free folder name for this project."));
  // Checked again because a suffix lengthens the slug and the fallback comes from a free-form
  // name.
  if (!is_valid_slug(chosen)) return make_err("\"" + chosen + "\" is not a valid site name");

  std::error_code ec;
  std::filesystem::create_directories(sites_root, ec);
  if (ec) return make_err("cannot create " + sites_root.string() + ": " + ec.message());
  remove_temp();
  auto root = platform::PinnedFolder::open(sites_root, false);
  if (!root.ok()) return make_err("cannot open " + sites_root.string() + ": " + root.error().message);
  // Made new, never taken over: everything a failure removes is the
  // restore's own.
  if (auto made = root->child(temp_name, false); made.ok() || made.error().code != ENOENT) {
    return make_err("cannot create " + restoring->string() + ": it appeared while restoring");
  }
  if (auto made = root->child(temp_name, true); !made.ok()) {
    return make_err("cannot create " + restoring->string() + ": " + made.error().message);
  }
  clear_backup_run(*restoring);

  Meta record;
  record.name = entry->name;
  record.kind = entry->kind;
  record.id = std::string(project_id);
  record.slug = chosen;
  // The version numbers belong to the site under its saved slug. When "shop" is taken and the
  // project becomes "shop-2", they are left at their defaults, so the copy does not claim to match
  // a version of that other site.
  if (chosen == entry->slug) {
    record.synced_version = entry->synced_version;
    record.published_version = entry->published_version;
  }
  if (auto written = write_project_meta(*restoring, record); !written.ok()) {
    remove_temp();
    return make_err(written.error());
  }
  PullOutcome pulled = pull_into_folder(store, keys, account_id, *restoring, record, now);
  if (pulled.kind == PullOutcome::Kind::kFailed) {
    remove_temp();
    return make_err(std::move(pulled.message));
  }
  // A pull that finds no snapshot is not a failure in itself, but a restore would leave an empty
  // project, so it is undone and reported.
  if (pulled.kind == PullOutcome::Kind::kNoBackup) {
    remove_temp();
    return make_err(std::string("That backup is empty."));
  }
  // The restored files stand for the site version the record names, so a
  // later pull of the site sets an edit made here aside instead of writing
  // over it. Only the fingerprints: which files the site itself wrote is
  // not known here, and a file listed as the site's is removed when a later
  // version leaves it out.
  if (record.synced_version != 0) {
    // Read back from the folder rather than reusing the record above, so that only base is
    // replaced and the rest stays as it stands on disk after the pull.
    if (std::optional<Meta> restored = read_project_meta(*restoring)) {
      restored->base = site_file_fingerprints(*restoring, pulled.report.written);
      if (auto written = write_project_meta(*restoring, *restored); !written.ok()) {
        remove_temp();
        return make_err(written.error());
      }
    }
  }
  // One step, no look first: a folder that appeared under the name, even an
  // empty one, is never replaced.
  if (auto moved = platform::rename_no_replace(*restoring, sites_root / chosen); !moved.ok()) {
    remove_temp();
    // Either code can mean that the target name is occupied. Trying again helps, since the next
    // run looks for a free name afresh.
    if (moved.error().code == EEXIST || moved.error().code == ENOTEMPTY) {
      return make_err(std::string("A folder with that name appeared while restoring. Try again."));
    }
    return make_err("cannot move the restored project into place: " + moved.error().message);
  }
  return RestoredProject{chosen, std::move(pulled.report)};
}

}  // namespace tq::studio
