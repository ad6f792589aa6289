// The secrets tool's commands other than run: each prints its result on
// standard output and gives back nothing, or the refusal the tool reports
// before it ends with exit code 1.
#pragma once

#include <optional>
#include <string>

#include "tool_context.h"

namespace tq::secret_tool {

using Refusal = std::optional<std::string>;

Refusal list_keys(ToolContext& context);
Refusal set_key(ToolContext& context, const std::string& name, bool local);
Refusal delete_key(ToolContext& context, const std::string& name);
Refusal request_key(ToolContext& context, const std::string& name, const std::string& reason);
Refusal send_keys(ToolContext& context, const std::string& word);
Refusal local_key(ToolContext& context, const std::string& name, const std::string& word);
Refusal allow_key(ToolContext& context, const std::string& name, const std::string& program_word);
Refusal disallow_key(ToolContext& context, const std::string& name, const std::string& program_word);

}  // namespace tq::secret_tool
