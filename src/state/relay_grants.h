// What the person allowed each relay grant to do, as the daemon holds it
// apart from what the relay claims. A grant is read-only until the person
// allows it to write (the Account page's or the account tool's approval of
// the grant's client on this computer); the daemon narrows every relayed
// request's claimed scope by it.
//
// The setting is one file per grant: "relay_grants/<hex>.write" in the store
// folder, <hex> the grant id's bytes as lower-case hex (so a grant id from
// the relay never names a path of its own), holding {"grant_id": <id>,
// "partitions": [<partition id>...]}: the partitions the person allowed it,
// none listed meaning every partition. Only a regular file there (never a
// link) whose grant id is the grant's own allows writing; removing it takes
// writing back. A grant the person disconnected on this computer has
// "relay_grants/<hex>.off" there instead: the daemon serves it nothing,
// whatever the relay still forwards, until the person allows it again.
// One file per grant means the tray and the account tool never rewrite
// each other's choices. Touches only that folder (0700) and its files
// (0600).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tq::state {

inline constexpr std::string_view kRelayGrantsFolder = "relay_grants";
// Longer grant ids are never writable: their file name would not fit.
inline constexpr size_t kRelayGrantIdMaxBytes = 100;

// Whether a file name in the folder is one this code gives a grant's file:
// a grant id as lower-case hex, then ".write" or ".off". The backup carries
// exactly these.
bool is_relay_grant_file_name(std::string_view name);

// The file that allows the grant to write; none for an empty or too long id.
std::optional<std::filesystem::path> relay_grant_write_file(const std::filesystem::path& store_folder,
                                                            std::string_view grant_id);

// The partitions the person allowed this grant to write in (empty: every
// partition), or none when the grant may not write. Anything but the
// grant's own well-formed file (no file, a link, a folder, another grant's
// id, damaged content, an id that cannot have a file) is read-only.
std::optional<std::vector<std::string>> relay_grant_write_partitions(const std::filesystem::path& store_folder,
                                                                     std::string_view grant_id);

// Allows the grant to write within `partitions` (empty: every partition).
Status<base::FileError> allow_relay_grant_writing(const std::filesystem::path& store_folder, std::string_view grant_id,
                                                  const std::vector<std::string>& partitions);
// Takes writing back; a grant that was never allowed is success.
Status<base::FileError> withdraw_relay_grant_writing(const std::filesystem::path& store_folder,
                                                     std::string_view grant_id);
// Takes writing back from every grant (this computer stopped sharing).
Status<base::FileError> withdraw_every_relay_grant(const std::filesystem::path& store_folder);

// Marks the grant disconnected on this computer; an id that cannot have a
// file is refused.
Status<base::FileError> mark_relay_grant_disconnected(const std::filesystem::path& store_folder,
                                                      std::string_view grant_id);
// Whether the grant is disconnected here. Anything at its marker's path
// counts, whatever it holds, and so does a marker that cannot be checked:
// a fault here keeps the memories closed rather than open.
bool relay_grant_disconnected(const std::filesystem::path& store_folder, std::string_view grant_id);
// Takes the mark away (the person allowed the grant again); a grant that
// was not marked is success.
Status<base::FileError> clear_relay_grant_disconnected(const std::filesystem::path& store_folder,
                                                       std::string_view grant_id);

}  // namespace tq::state
