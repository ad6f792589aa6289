// A project's own say over the prompt hook, found from the folder Claude
// Code runs in: that folder and each one above it, up to and with the
// project's root (the nearest folder holding `.git`) or the home folder,
// whichever comes first, the nearest file of each kind counting. A folder
// that is not the person's alone (another user's, or one others may write
// to, such as /tmp) is neither read nor climbed through.
// - `.tavelquorn.toml` may name the partition the hook recalls from
//   (`partition = "name"`) and turn the hook off (`hook = false`).
// - `.mcp.json` may bind the project's `tavelquorn` MCP entry to a
//   partition (`env.TAVELQUORN_PARTITION`, as `tavelquorn_admin setup
//   project --partition` writes it); the hook then recalls from the
//   partition that entry works in.
// Of the two, the partition of the nearer file holds; in the same folder
// `.tavelquorn.toml`'s, since it speaks for the hook alone. Reads each file
// never through a link, capped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tq::stdio {

inline constexpr char kProjectSettingsName[] = ".tavelquorn.toml";
inline constexpr char kProjectMcpConfigName[] = ".mcp.json";

struct ProjectHookSettings {
  bool hook = true;
  std::optional<std::string> partition;  // trimmed, never blank
};

// The settings of the project around `folder`, looked for no higher than
// its root or `home`: the defaults when no file says anything; a reason when a file
// cannot be read or says something that is not a setting's value (then
// the hook cannot tell which partition the project works in).
Result<ProjectHookSettings, std::string> project_hook_settings(const std::filesystem::path& folder,
                                                               const std::optional<std::filesystem::path>& home);

}  // namespace tq::stdio
