// The trash marks of a project, `.tavelquorn/trash.json`: when the project
// was moved to the trash and when its trash state last changed. Reading is
// forgiving (a missing or damaged file means "never trashed"); writing goes
// through the pinned `.tavelquorn` folder and is flushed to the device
// before it returns, so a crash after a trash or restore never reads back as
// the old state. Touches `<project>/.tavelquorn/trash.json` only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::studio {

struct TrashMarks {
  int64_t trashed = 0;  // Unix seconds; 0: not in the trash
  int64_t changed = 0;  // Unix seconds of the last change; 0: never

  bool operator==(const TrashMarks&) const = default;
};

// Compact: {"trashed":<n>,"changed":<n>}.
std::string trash_marks_json(const TrashMarks& marks);
// Any value that is not an integer within the signed 64-bit range counts as
// 0; anything but a JSON object gives (0, 0).
TrashMarks parse_trash_marks_json(std::string_view text);

TrashMarks read_trash_marks(const std::filesystem::path& project);
Status<std::string> write_trash_marks(const std::filesystem::path& project, const TrashMarks& marks);

}  // namespace tq::studio
