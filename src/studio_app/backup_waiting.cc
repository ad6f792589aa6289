/*
 * Lists the projects that automatic backup covers and picks out those still waiting. The list is
 * built afresh from the sites root at each call, while the waiting test uses copies of the fields
 * the worker keeps in Studio.
 */
#include "studio_app/backup_waiting.h"

#include <algorithm>

#include "studio/project_meta.h"
#include "studio/trash_marks.h"

namespace tq::studio_app {
std::vector<ListedProject> list_active_projects(const Studio& studio) {
  std::vector<ListedProject> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(studio.sites_root(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto meta = studio::read_project_meta(it->path());
    // A hand-made copy such as "shop copy" that still records the slug "shop" is left out here, so
    // a slug stands for one folder.
    if (!meta || it->path().filename().string() != meta->slug) continue;
    if (studio::read_trash_marks(it->path()).trashed > 0) continue;
    // Kept apart from ec so that an unreadable time does not end the scan; that project gets the
    // earliest time and sorts last.
    std::error_code time_error;
    out.push_back(ListedProject{meta->slug, meta->name, it->last_write_time(time_error)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ListedProject& a, const ListedProject& b) { return a.written > b.written; });
  return out;
}

std::vector<std::string> projects_waiting_for_backup(const Studio& studio) {
  const auto queue = studio.backup_queue.copy();
  const auto last_run = studio.backup_last_run.copy();
  const auto held = studio.backup_held.copy();
  const auto nothing_yet = studio.backup_nothing_yet.copy();
  std::vector<std::string> out;
  for (const ListedProject& project : list_active_projects(studio)) {
    // The last-run times live in memory, so after a start a project counts as unseen until a run
    // finishes or finds nothing to save.
    const bool unseen = !last_run.contains(project.slug) && !nothing_yet.contains(project.slug);
    if (unseen || queue.contains(project.slug) || held.contains(project.slug)) {
      out.push_back(project.name.empty() ? project.slug : project.name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tq::studio_app
