// The Account and Keys windows and the account side of stopping the
// sharing. The account service's page operations are not part of this
// build: the Account window's and the Setup page's requests are answered
// with an error view saying so, and the Keys window lists the key list of
// the account folder read-only, pointing to `tavelquorn_secret` for
// changes. Both pages draw every outside text with textContent under a
// content security policy that lets only their own nonce-marked script and
// style run. Reads account.json and user-keys.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tray/tray_hosts.h"

namespace tq::tray {

// The answer objects passed unchanged to `window.tqAccount` and
// `window.tqKeys`, as JSON text.
std::string account_page_answer(const std::filesystem::path& account_dir, const std::string& message);
std::string keys_page_answer(const std::filesystem::path& account_dir, const std::string& message);

// Tells the account service that this computer stopped sharing; the error
// text when it could not.
std::optional<std::string> stop_relay_sharing_remotely(const std::filesystem::path& account_dir);

PageWindow account_window_page(const std::string& nonce);
PageWindow keys_window_page(const std::string& nonce);

}  // namespace tq::tray
