// What every command of the secrets tool works on: the account folder and
// the user's saved keys in it, opened once before any command runs.
#pragma once

#include <filesystem>

#include "account/user_keys.h"

namespace tq::secret_tool {

struct ToolContext {
  std::filesystem::path folder;
  account::UserKeys keys;
};

// Standard input and standard error are both terminals.
bool at_terminal();

}  // namespace tq::secret_tool
