// The renames a pull or restore began and must finish or undo,
// `.tavelquorn/pending-renames.json`: a compact JSON array of
// {"dir","held","original"}, present only while the list is not empty,
// replaced through a flushed temporary file in the pinned `.tavelquorn`
// folder. Touches `<project>/.tavelquorn/pending-renames.json` only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tq::studio {

struct PendingRename {
  std::string dir;       // folder of the rename
  std::string held;      // temporary name while the rename is under way
  std::string original;  // the name before

  bool operator==(const PendingRename&) const = default;
};

std::string pending_renames_json(const std::vector<PendingRename>& renames);

// Empty when the file is missing, unreadable or damaged (an entry lacking a
// key included).
std::vector<PendingRename> read_pending_renames(const std::filesystem::path& project);
// An empty list removes the file (missing is success).
Status<std::string> write_pending_renames(const std::filesystem::path& project,
                                          const std::vector<PendingRename>& renames);
// Removes every entry held under `held`; failures are ignored.
void drop_pending_rename(const std::filesystem::path& project, std::string_view held);

}  // namespace tq::studio
