// The daemon's last failed start in the owner's words: the tray's warning
// after its start-up check brought no daemon up, the menu's status line and
// the Setup page's daemon state, all from the record the daemon leaves
// (housekeeping_files.h). A full disk, the failure a person can mend
// themselves, is named as such; any other reason (a damaged store, no model
// to load) is quoted as the daemon gave it. Pure, apart from reading the record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "records/daemon_state.h"

namespace tq::tray {

namespace fs = std::filesystem;

// The title of the warning that the daemon did not start, which is taken
// down once a daemon serves.
inline constexpr char kStartFailedTitle[] = "TavelQuorn couldn't start";

// The recorded failed start, while nothing holds the store; none otherwise.
std::optional<records::StartFailure> pending_start_failure(const fs::path& data_dir);

// What happened and what to do, the daemon's own words last.
std::string start_failure_text(const std::string& reason, const fs::path& data_dir);

// The menu's status line: "TavelQuorn: Couldn't start: " and "the disk is
// full" or the reason's first clause, cut to fit a menu.
std::string start_failure_line(const std::string& reason);

}  // namespace tq::tray
