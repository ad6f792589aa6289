// relay_identity.json in the data folder: the relay client's device id and
// device secret towards the relay, made once and reused on every start.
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

// The identity in the file; when the file is missing, cannot be read (a
// link, not a regular file, too large), is not JSON or lacks either text
// member, a new identity written over it (the relay then sees a new device,
// which must be paired again). The error is the failure to write a new one.
Result<RelayIdentity, base::FileError> load_or_create_relay_identity(const std::filesystem::path& data_folder);

}  // namespace tq::relay
