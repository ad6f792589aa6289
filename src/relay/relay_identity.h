// relay_identity.json in the data folder: the relay client's device id and
// device secret towards the relay, made once, written when a remote
// assistant first reaches this computer through it, and reused on every
// later start.
// The secret is the device's password: it is written to this file only
// (owner-only, through a temporary file, a flush and a rename), and no error
// text of this module ever holds it. Also the data folder rule of the relay
// client. Touches only the data folder and that file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tq::relay {

inline constexpr std::string_view kRelayIdentityFile = "relay_identity.json";

struct RelayIdentity {
  std::string device_id;      // 26-character ULID text
  std::string device_secret;  // another, independently random ULID text
  bool operator==(const RelayIdentity&) const = default;
};

// The store folder, created with every missing parent, as a canonical path.
Result<std::filesystem::path, base::FileError> relay_data_dir(const std::filesystem::path& store_folder);

// Indented by two spaces, device_id first, no newline at the end.
std::string write_relay_identity_text(const RelayIdentity& identity);

// Two fresh ULIDs, each with a random part of its own.
RelayIdentity new_relay_identity();

// The identity in the file; when the file is missing, cannot be read (a
// link, not a regular file, too large), is not JSON or lacks either text
// member, a new identity that is not written yet (the relay then sees a new
// device, which must be paired again).
RelayIdentity load_or_new_relay_identity(const std::filesystem::path& data_folder);

// Writes the identity over the file unless the file holds it already. The
// relay client does this only once a remote assistant has reached this
// computer through it: the file's presence is what makes the tray share
// again at its next start, so an unfinished pairing must not leave one.
Status<base::FileError> keep_relay_identity(const std::filesystem::path& data_folder, const RelayIdentity& identity);

}  // namespace tq::relay
