// The account tool's vault key commands: creating the vault, showing a new
// recovery phrase (and saving it to a text file when asked) until the
// person says it is written down, recovering from the phrase, rotating the
// vault key and signing out. The phrase is written nowhere but the file
// the person asks for; until "yes" the account keeps its pending copy.
#pragma once

#include <string>
#include <vector>

#include "console.h"
#include "tool.h"

namespace tq::account_tool {

Outcome show_recovery_phrase(Tool& tool, const std::vector<std::string>& words);
Outcome create_vault_command(Tool& tool);
Outcome recover_command(Tool& tool);
Outcome rotate_command(Tool& tool);
Outcome sign_out_command(Tool& tool);

}  // namespace tq::account_tool
