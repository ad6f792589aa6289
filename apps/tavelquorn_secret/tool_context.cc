/*
 * Checks the two streams that prompts use; standard output may be redirected.
 */
#include "tool_context.h"

#include <unistd.h>

#include "platform/terminal.h"

namespace tq::secret_tool {

bool at_terminal() { return platform::is_terminal(STDIN_FILENO) && platform::is_terminal(STDERR_FILENO); }

}  // namespace tq::secret_tool
