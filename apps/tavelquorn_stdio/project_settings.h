// A project's own say over the prompt hook: `.tavelquorn.toml` in the
// folder Claude Code runs in (the project's root) may name the partition
// the hook recalls from (`partition = "name"`) and turn the hook off
// (`hook = false`). Reads that one file, never through a link, capped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tq::stdio {

inline constexpr char kProjectSettingsName[] = ".tavelquorn.toml";

struct ProjectHookSettings {
  bool hook = true;
  std::optional<std::string> partition;  // trimmed, never blank
};

// The settings of the project at `folder`: the defaults when it has no
// settings file; a reason when the file cannot be read or says something
// that is not a setting's value.
Result<ProjectHookSettings, std::string> project_hook_settings(const std::filesystem::path& folder);

}  // namespace tq::stdio
