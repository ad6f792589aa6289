// The daemon's handler table: every tool this build serves bound to its
// handler. A tool left out answers that it is not available.
#pragma once

#include "handlers/tool_table.h"

namespace tq::handlers {

HandlerTable daemon_handler_table();

}  // namespace tq::handlers
