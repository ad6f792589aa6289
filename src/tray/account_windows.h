// The Account and Keys windows and the account side of stopping the
// sharing: the pages are the account pages' own documents (each with a
// content security policy that admits only its own script and style), and
// every message goes to their operations unchanged. Blocking (network,
// daemon calls); run on the page workers. Touches what those operations
// touch: the account folder, the account service, the local daemon.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "account_pages/keys_page.h"
#include "tray/tray_hosts.h"

namespace tq::tray {

// The answer objects passed unchanged to `window.tqAccount` and
// `window.tqKeys`, as JSON text.
std::string account_page_answer(const std::filesystem::path& account_dir, const std::string& message);
std::string keys_page_answer(const std::filesystem::path& account_dir, const account_pages::KeysPageMessage& message);

// Tells the account service that this computer stopped sharing; the error
// text when it could not.
std::optional<std::string> stop_relay_sharing_remotely(const std::filesystem::path& account_dir);

// The nonce is unused: these pages carry hashes of their own code instead.
PageWindow account_window_page(const std::string& nonce);
PageWindow keys_window_page(const std::string& nonce);

}  // namespace tq::tray
