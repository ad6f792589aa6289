// Which projects the backup worker looks after, and which of them are not
// backed up at their current state: the page's sync line names those
// instead of saying "Synced". Reads the sites root (each project's record
// and trash marks) and the backup fields of `Studio`; writes nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "studio_app/studio.h"

namespace tq::studio_app {

struct ListedProject {
  std::string slug;
  std::string name;
  std::filesystem::file_time_type written;
};

// The projects out of the trash whose folder name is their slug, newest
// folder first; none when the sites root cannot be read.
std::vector<ListedProject> list_active_projects(const Studio& studio);

// The names of the listed projects that changed since their last backup
// run, were never run since the program started, or are held for the
// person's answer, in name order. A project whose run found nothing to save
// yet is in step.
std::vector<std::string> projects_waiting_for_backup(const Studio& studio);

}  // namespace tq::studio_app
