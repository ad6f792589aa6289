// The program side of the tray's Keys page: one message from the page runs
// one change of the user's saved keys, and every message is answered with
// the whole page state, so the page never keeps a copy of its own. The key
// values go to the account folder's key store and nowhere else (never into
// an answer); the list of names, wants and grants is the shared key list.
// Blocking (the list's lock); touches the account folder's key store, its
// key list and the "send keys" choice.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.h"

namespace tq::account_pages {

// A message as the page posted it. It may carry a key's value, so it is
// kept in a wiped buffer from the moment it arrives.
using KeysPageMessage = crypto::SecretBytes;
KeysPageMessage keys_page_message(std::string_view text);

// Runs the message's operation and answers the page state as compact JSON,
// with the operation's confirmation as "message" or its refusal as
// "error". Text that is not a JSON object lists; never fails.
std::string keys_page_op(const std::filesystem::path& account_folder, std::string_view message);
std::string keys_page_op(const std::filesystem::path& account_folder, const KeysPageMessage& message);

// The page state: saved, wanted and allowed keys, pending asks, where the
// values are kept and whether keys are sent to the other computers. A list
// that cannot be read shows as empty.
std::string keys_page_state(const std::filesystem::path& account_folder, const std::optional<std::string>& message,
                            const std::optional<std::string>& error);

// The Keys page itself: one self-contained document whose content security
// policy admits only its own inline script and style. It posts one message
// per click through `window.ipc.postMessage`, asks for "list" at load and
// whenever its window gains focus, takes every state through
// `window.tqKeys`, and never shows a saved value.
std::string_view keys_page_html();

}  // namespace tq::account_pages
