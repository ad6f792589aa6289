// What the person allowed each relay grant to do, as the daemon holds it
// apart from what the relay claims. A grant is read-only until the person
// allows it to write (the tray's relay page or the account tool); the
// daemon narrows every relayed request's claimed scope by it.
//
// The setting is one file per grant: "relay_grants/<hex>.write" in the store
// folder, <hex> the grant id's bytes as lower-case hex (so a grant id from
// the relay never names a path of its own), holding the grant id as text for
// people who look. A regular file there (never a link) allows writing;
// removing it takes writing back. One file per grant means the tray and the
// account tool never rewrite each other's choices. Touches only that folder
// (0700) and its files (0600).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tq::state {

inline constexpr std::string_view kRelayGrantsFolder = "relay_grants";
// Longer grant ids are never writable: their file name would not fit.
inline constexpr size_t kRelayGrantIdMaxBytes = 100;

// The file that allows the grant to write; none for an empty or too long id.
std::optional<std::filesystem::path> relay_grant_write_file(const std::filesystem::path& store_folder,
                                                            std::string_view grant_id);

// True only when the person allowed this grant to write. Anything else (no
// file, a link, a folder, an id that cannot have a file) is read-only.
bool relay_grant_may_write(const std::filesystem::path& store_folder, std::string_view grant_id);

// Allows the grant to write (creates its file) or takes that back (removes
// it; a grant that was never allowed is success).
Status<base::FileError> allow_relay_grant_writing(const std::filesystem::path& store_folder, std::string_view grant_id,
                                                  bool allowed);

}  // namespace tq::state
