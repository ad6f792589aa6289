// One backup pass of a project: interrupted renames finished, a newer
// snapshot from another computer pulled, then this computer's files pushed,
// going round again (at most four pushes) when another computer claimed the
// next snapshot number first. No push follows a merge that left a file
// undecided. Runs on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "studio/backup_pull.h"
#include "studio/backup_push.h"

namespace tq::studio {

struct PassRecord {
  std::optional<PullReport> pull;  // the last pull that merged a snapshot
  bool merge_incomplete = false;
  std::optional<PushOutcome> push;  // none when no push ran
  std::vector<std::string> problems;
  bool quiet = false;
};

Result<PassRecord, std::string> sync_project_backup(const PushRequest& request);

}  // namespace tq::studio
