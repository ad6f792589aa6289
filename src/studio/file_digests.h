// The content digests a backup compares: one project file's SHA-256, read
// from descriptors reached from the project folder without following a link
// at any step, 1 MiB at a time through one reused buffer, and the list of
// files a backup considers (the project's listed files plus the saved
// conversation in `.tavelquorn`). Touches only what it reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/pinned_folder.h"
#include "studio/project_listing.h"

namespace tq::studio {

// The one file inside `.tavelquorn` that a backup carries.
inline constexpr std::string_view kTranscriptPath = ".tavelquorn/transcript.json";
inline constexpr std::string_view kNotAPlainFile = "something other than a plain file is there";

// 64 lower-case hexadecimal characters, or the failed open or read.
Result<std::string, platform::PlatformError> file_sha256(const platform::PinnedFolder& folder, std::string_view name);

// The digest of `<project>/<relative>`, none when nothing is there. A
// folder, a link or any other non-file there gives kNotAPlainFile; a path
// through a linked folder "<path> passes through a link".
Result<std::optional<std::string>, std::string> local_file_sha256(const std::filesystem::path& project,
                                                                  std::string_view relative);

// The files a backup considers, in byte order without repeats.
Result<ProjectFileList, std::string> backup_file_list(const std::filesystem::path& project);

}  // namespace tq::studio
