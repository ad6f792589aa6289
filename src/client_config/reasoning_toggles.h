// The tray's two reasoning settings toggles (reasoning mode on or off, and
// keeping the model loaded) over the data folder's reasoning_settings.json:
// each re-reads the file, flips its one field, keeps the other two (a tier
// written by the admin tool in the meantime included) and saves the file
// whole. They refuse to write over a file that cannot be read. What the
// user is to be told comes back as a notice; the caller shows it. The
// daemon picks the change up on its own tick; nothing is sent to it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tq::client_config {

namespace fs = std::filesystem;

struct ReasoningNotice {
  enum class Kind { kWarning, kInformation };
  Kind kind = Kind::kInformation;
  std::string title;
  std::string text;
};

struct ToggleOutcome {
  bool changed = false;  // the file was written; the menu is to be refreshed
  std::optional<ReasoningNotice> notice;
};

ToggleOutcome set_reasoning_enabled(const fs::path& data_dir);
ToggleOutcome set_keep_reasoning_loaded(const fs::path& data_dir);

}  // namespace tq::client_config
