// Bringing a site's files from the hosted-site service into its project
// folder: the text files of the newest version written by the workspace
// (local edits set aside first), then the pictures that are missing here
// fetched in one export archive and written under the 5 MiB limit each; and
// telling the page about a pull a build task caused. A build task's pull
// takes the project's "dir:" claim like every other writer, waiting a
// bounded time for a running backup to let go. Touches the network and the
// project folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "live/live_settings.h"
#include "studio_app/studio.h"

namespace tq::studio_app {

inline constexpr uint64_t kExportDownloadCap = 209715200;
inline constexpr uint64_t kPictureCap = 5242880;

// The pull answer {"slug","name","dir","version","publishedVersion",
// "written","others","pictures","picturesError","setAside","skipped"}.
// The caller holds the project's claim.
Outcome pull_site_files(Studio& studio, const live::LiveConfig& config, std::string_view slug,
                        std::string_view name);

// Claims the project (waiting at most about 10 seconds for it), pulls, and
// sends the page "pulled" or "pullfailed".
void announce_pulled_site(Studio& studio, const live::LiveConfig& config, std::string_view slug,
                          std::string_view name, const std::optional<std::string>& earlier_slug);

}  // namespace tq::studio_app
