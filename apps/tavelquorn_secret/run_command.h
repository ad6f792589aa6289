// The run command: a program started in place of the tool with the named
// keys in its environment, once every key was allowed for that program and
// has a value. Without the owner at the keyboard, what is missing is left
// in the key list for the owner to answer and nothing runs.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "tool_context.h"

namespace tq::secret_tool {

// Comma-separated names, each trimmed, empty pieces dropped; order and
// repeats kept.
std::vector<std::string> split_key_names(const std::string& names_word);

// Returns only with a refusal: on success the program has taken the tool's
// place, and its exit code is the tool's.
std::string run_with_keys(ToolContext& context, const std::string& names_word, const std::vector<std::string>& command,
                          bool no_ask);

}  // namespace tq::secret_tool
