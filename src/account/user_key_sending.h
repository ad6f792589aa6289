// The owner's choice to send this computer's saved keys to the account's
// other computers: the file "synced-keys-send" in the account folder, present
// exactly while the choice is on. Touches only that file.
#pragma once

#include <filesystem>

#include "account/account_error.h"
#include "base/result.h"

namespace tq::account {

inline constexpr const char* kSendKeysFile = "synced-keys-send";

// True when anything of that name exists; false also when the folder
// cannot be read.
bool send_keys_chosen(const std::filesystem::path& folder);
// On writes the file, off removes it (a missing file is no failure).
Status<AccountError> save_send_keys_choice(const std::filesystem::path& folder, bool send);

}  // namespace tq::account
