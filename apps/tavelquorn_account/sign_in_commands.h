// The account tool's sign-in and pairing dialogue: sign-in by an e-mailed
// code or pasted link, or in the browser with a provider; what follows a
// sign-in (create the vault on the first computer, or show the pairing
// words and wait for another computer's approval); confirm and sync on the
// new computer; approve, reject and remove on one that holds the vault
// key. The account flows do the work; this fixes the dialogue, the waits
// and the messages. Codes and links typed here are never written anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "console.h"
#include "tool.h"

namespace tq::account_tool {

// The token of a pasted sign-in link or token, or none for a code.
std::optional<std::string> sign_in_token_of(std::string_view answer);

Outcome sign_in_command(Tool& tool, const std::string& email);
Outcome confirm_command(Tool& tool);
Outcome sync_command(Tool& tool);
Outcome approve_command(Tool& tool, const std::string& device_id);
Outcome reject_command(Tool& tool, const std::string& device_id);
Outcome remove_command(Tool& tool, const std::string& device_id);

}  // namespace tq::account_tool
