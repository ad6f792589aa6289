// The part of the account's user key list (user-keys.json) that the
// daemon's secret tools change: asking for a key by name. Names are checked
// as every program of the account layer checks them; the list is changed
// only under its lock file user-keys.lock (the tray, the account tool and
// the secrets tool take it too) and replaced through a temporary file.
// Values of keys are never read or written here. Blocking (the lock waits
// up to 3 seconds).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::handlers {

// None for a valid key name (2 to 64 of "A"-"Z", "0"-"9", "_", a letter
// first, and not a name programs read for their own settings), else the
// refusal.
std::optional<std::string> validate_key_name(std::string_view name);

// Control and invisible formatting characters dropped, the first `limit`
// characters kept, white space trimmed at both ends.
std::string clean_request_text(std::string_view text, size_t limit);

// Records that `asked_by` needs the key `name` for `reason`: true when the
// key is already saved (no entry added), false when a "wanted" entry was
// added or refreshed; or the refusal or failure text.
Result<bool, std::string> request_user_key(const std::filesystem::path& account_dir, std::string_view name,
                                           std::string_view reason, std::string_view asked_by);

}  // namespace tq::handlers
